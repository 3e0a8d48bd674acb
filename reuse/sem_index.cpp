#include "sem_index.hpp"

#include "core/address_pack.hpp"
#include "core/f32_kernels.hpp"
#include "core/neumaier.hpp"
#include "core/q8.hpp"
#include "module.hpp"
#include "py/names.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>
#include <vector>

// How the index proves that its copy is current, without running any
// Python code and without holding a reference to anything a caller could
// reach through the containers:
//
// * An entry is the same dict in the same state as when it was copied when
//   the live list holds, at that position, an exact dict at the same address
//   with the same version tag. The interpreter gives every dict a fresh tag
//   from one counter at creation and at every change, so a dict freed and
//   another made at the same address, or a dict changed in any way (a
//   "q_emb" replaced, a key deleted, clear(), update()), never shows the
//   stored pair again. The dict then still holds the same "q_emb" and
//   "doc_id" objects, which keeps them alive.
// * A vector (an exact list, whose contents can change with no trace
//   outside its item array) is current when its length and every item
//   pointer equal those copied. The index holds a reference to each float
//   it copied, so none of them can be freed and its address reused: an
//   equal pointer is the same immutable float, with the same value.
//
// Anything else (entries that are not exact dicts with exact-string keys,
// vectors that are not exact lists of exact floats, doc ids other than
// strings and None, a query that is not a list or tuple of exact floats)
// leaves the search to the plain scan.
//
// Two filters, one pass each. Proving the copies current means reading
// every live item pointer, eight bytes per value; the first pass does that
// and, with it, reads only one more byte per value: the entry in 8-bit
// form (core/q8.hpp), whose exact integer dot A with the query's 16-bit
// form bounds the compensated score R within A +- E8, where E8 is
// core::q8::error_bound (query and entry forms against the real doubles,
// by Cauchy-Schwarz) plus the compensated score's own error (3. below),
// raised by a relative 2^-30 and by 2^-50 |A| (covering the rounding of
// E8's arithmetic and of A +- E8) and by 2^-1000 (underflow in it).
// The best lower bound A - E8 met is at most the best exact score, so
// only entries with A + E8 at or above it go on to the second pass: the
// float32 filter below, in order, then the exact score.
//
// The float32 filter. For each entry the float32 dot F of the rounded query a and
// the rounded vector b bounds the compensated score R computed from the
// real doubles q and v:  |F - R| <= E, where, over the common length c
// (c <= n = len(query)), with u32 = 2^-24, u = 2^-53, tau = 2^-149 and
// Q >= |q|_2, V >= |v|_2 (Cauchy-Schwarz gives sum|q_i v_i| <= QV and
// sum|q_i| <= sqrt(c) Q):
//
// 1. Rounding the inputs: a_i = q_i + alpha_i, |alpha_i| <= u32|q_i| + tau
//    (relative error in the normal range, at most half the smallest
//    subnormal below it; magnitudes are limited to 2^32 so nothing
//    overflows), and the same for b_i. Then
//      sum|a_i b_i - q_i v_i| <= sum(|q_i||beta_i| + |v_i||alpha_i| + |alpha_i||beta_i|)
//                             <= (2u32 + u32^2) QV + tau (1+u32) sqrt(c) (Q+V) + c tau^2.
// 2. Evaluating in float32 in the kernel's order: every product meets at
//    most k = rounding_depth(c) roundings, so
//      |F - sum a_i b_i| <= gamma_k sum|a_i b_i| + c tau      (gamma_k = k u32 / (1 - k u32);
//    the c tau covers products that underflow; additions of subnormals
//    are exact), with sum|a_i b_i| <= |a| |b| <= ((1+u32)Q + sqrt(c) tau)((1+u32)V + sqrt(c) tau).
// 3. The compensated score itself: p_i = fl(q_i v_i) has
//    |p_i - q_i v_i| <= u|q_i v_i| + 2^-1075. Neumaier's loop keeps the
//    exact error of every addition and sums those errors by plain
//    recursive summation, so (the bound for that algorithm, as for
//    cascaded TwoSum) |R - sum p_i| <= u|sum p_i| + gamma_c(u)^2 sum|p_i|,
//    giving |R - sum q_i v_i| <= (3u + 2 gamma_n(u)^2) QV + c 2^-1073.
//
// E is the sum of the three, computed with every coefficient rounded up
// and then raised by a relative 2^-30 (covering the rounding of E's own
// arithmetic), plus 2^-50 |F| (covering the rounding of F + E).
// Since R <= F + E, an entry with F + E < best cannot reach the best exact
// score so far; every other entry is scored exactly, in order, and wins
// only when strictly above, so the winner, its score and the choice among
// equals are those of the plain scan.
//
// Vectors holding a value that is not finite or exceeds 2^32 in magnitude
// are always scored exactly, and so is every entry when the query holds
// such a value.

namespace qv::sem_index {
namespace {

using py::N;
using py::Ref;
namespace address_pack = core::address_pack;

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
constexpr bool kHaveDictVersion = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline std::uint64_t dict_version(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop
#else
// Without dict version tags the index is not used.
constexpr bool kHaveDictVersion = false;
inline std::uint64_t dict_version(PyObject*) noexcept { return 0; }
#endif

constexpr double kMaxMagnitude = core::q8::kMaxMagnitude;
constexpr double kU32 = 0x1p-24;
constexpr double kU = 0x1p-53;
constexpr double kTau = 0x1p-149;

enum class Kind : std::uint8_t {
    empty,        // nothing read yet
    filtered,     // vector copied; both filters apply
    exact_only,   // vector copied; holds a value the filter does not cover
    plain_vec,    // entry read, but its vector is not an exact list of exact floats
    plain_entry,  // not an exact dict with exact-string keys
};

struct Slot {
    PyObject* entry = nullptr;   // identity only, never dereferenced unless live
    std::uint64_t version = 0;   // the entry's version tag when it was read
    PyObject* vec = nullptr;     // its "q_emb" (kept alive by the unchanged entry), or null
    PyObject* doc = nullptr;     // its "doc_id", or null when it has none
    // The n floats the copy was made from, each holding one reference of
    // ours: packed (address_pack) when they fit, else as plain pointers.
    void* block = nullptr;       // owns q8, the addresses and f32
    float* f32 = nullptr;        // their values in float32
    PyObject** full = nullptr;   // plain pointers, or null when packed
    const address_pack::Break* breaks = nullptr;   // the packed form
    std::size_t n_breaks = 0;
    PyObject** items_hint = nullptr;   // the list's item array when last seen (prefetch only)
    std::int8_t* q8 = nullptr;   // the values in the pre-filter's integer form
    Py_ssize_t n = 0;
    double norm = 0.0;           // upper bound of the vector's 2-norm
    core::q8::Form form;         // of q8 (scale 0 when the pre-filter does not apply)
    Kind kind = Kind::empty;

    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot(Slot&& o) noexcept { take(o); }
    Slot& operator=(Slot&& o) noexcept {
        if (this != &o) {
            drop_vector();
            take(o);
        }
        return *this;
    }
    ~Slot() { drop_vector(); }

    // Calls f(i, item i) for the first m items, in order.
    template <class F>
    void for_each_item(Py_ssize_t m, F&& f) const {
        const std::size_t count = static_cast<std::size_t>(m);
        if (full) {
            for (std::size_t i = 0; i < count; ++i)
                f(i, full[i]);
            return;
        }
        address_pack::for_each(breaks, n_breaks, count,
                               [&f](std::size_t i, std::uintptr_t a) { f(i, reinterpret_cast<PyObject*>(a)); });
    }

    // The list still holds the copied floats, pointer for pointer.
    bool holds_items_of(PyObject* list) noexcept {
        if (PyList_GET_SIZE(list) != n)
            return false;
        PyObject** live = reinterpret_cast<PyListObject*>(list)->ob_item;
        items_hint = live;
        const std::size_t count = static_cast<std::size_t>(n);
        if (full)
            return count == 0 || std::memcmp(live, full, count * sizeof(PyObject*)) == 0;
        return address_pack::equal(reinterpret_cast<const std::uintptr_t*>(live), breaks, n_breaks, count);
    }

    void drop_vector() noexcept {
        for_each_item(n, [](std::size_t, PyObject* o) { Py_DECREF(o); });
        std::free(block);
        block = nullptr;
        f32 = nullptr;
        full = nullptr;
        breaks = nullptr;
        n_breaks = 0;
        q8 = nullptr;
        items_hint = nullptr;
        n = 0;
        form = core::q8::Form{};
    }

private:
    void take(Slot& o) noexcept {
        entry = o.entry;
        version = o.version;
        vec = o.vec;
        doc = o.doc;
        block = o.block;
        f32 = o.f32;
        full = o.full;
        items_hint = o.items_hint;
        breaks = o.breaks;
        n_breaks = o.n_breaks;
        q8 = o.q8;
        form = o.form;
        n = o.n;
        norm = o.norm;
        kind = o.kind;
        o.block = nullptr;
        o.n = 0;
        o.kind = Kind::empty;
    }
};

inline bool same_str(PyObject* a, PyObject* b) noexcept { return a == b || PyUnicode_Compare(a, b) == 0; }

// Reads "q_emb" and "doc_id" of an exact dict whose keys are all exact
// strings (such a dict answers the plain scan's lookups without running
// Python code); false for any other entry.
bool read_entry(PyObject* e, PyObject*& vec, PyObject*& doc) noexcept {
    vec = doc = nullptr;
    if (!PyDict_CheckExact(e))
        return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(e, &pos, &k, &v)) {
        if (!PyUnicode_CheckExact(k))
            return false;
        if (same_str(k, N.q_emb))
            vec = v;
        else if (same_str(k, N.doc_id))
            doc = v;
    }
    return true;
}

// Copies the slot's vector when it is an exact list of exact floats.
bool copy_vector(Slot& s) noexcept {
    s.drop_vector();
    s.kind = Kind::plain_vec;
    PyObject* v = s.vec;
    if (!v || !PyList_CheckExact(v))
        return false;
    const Py_ssize_t n = PyList_GET_SIZE(v);
    PyObject** items = reinterpret_cast<PyListObject*>(v)->ob_item;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!PyFloat_CheckExact(items[i]))
            return false;
    const std::size_t count = static_cast<std::size_t>(n);
    // What every validated scan reads comes first and in one piece: the
    // pre-filter values and the addresses (packed when that is smaller);
    // then the float32 values, read for the few entries the pre-filter keeps.
    const std::uintptr_t* addr = reinterpret_cast<const std::uintptr_t*>(items);
    const std::size_t n_breaks = address_pack::count_breaks(addr, count);
    const bool packed = n_breaks * sizeof(address_pack::Break) <= count * sizeof(PyObject*);
    const std::size_t bytes = (count + 15) / 16 * 16;
    const std::size_t where = packed ? n_breaks * sizeof(address_pack::Break) : count * sizeof(PyObject*);
    s.block = std::malloc(bytes + where + count * sizeof(float) + 16);
    if (!s.block)
        return false;
    char* at = static_cast<char*>(s.block);
    s.q8 = reinterpret_cast<std::int8_t*>(at);
    s.f32 = reinterpret_cast<float*>(at + bytes + where);
    if (packed) {
        auto* breaks = reinterpret_cast<address_pack::Break*>(at + bytes);
        address_pack::pack(addr, count, breaks);
        s.breaks = breaks;
        s.n_breaks = n_breaks;
    } else {
        s.full = reinterpret_cast<PyObject**>(at + bytes);
        std::memcpy(s.full, items, count * sizeof(PyObject*));
    }
    double sum_sq = 0.0;
    bool covered = true;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = PyFloat_AS_DOUBLE(items[i]);
        Py_INCREF(items[i]);
        if (std::fabs(x) <= kMaxMagnitude) {
            s.f32[i] = static_cast<float>(x);
            sum_sq += x * x;
        } else {
            s.f32[i] = 0.0f;
            covered = false;
        }
    }
    s.n = n;
    s.items_hint = items;
    s.norm = core::q8::norm_bound(sum_sq, count);
    s.kind = covered ? Kind::filtered : Kind::exact_only;
    s.form = core::q8::Form{};
    if (covered)
        s.form = core::q8::quantize([items](std::size_t i) { return PyFloat_AS_DOUBLE(items[i]); }, count,
                                    core::q8::kEntryMax, s.q8);
    return true;
}

// Reads the entry at a position whose slot does not match it.
void refresh(Slot& s, PyObject* e) noexcept {
    PyObject *vec, *doc;
    s.entry = e;
    if (!read_entry(e, vec, doc)) {
        s.drop_vector();
        s.vec = s.doc = nullptr;
        s.kind = Kind::plain_entry;
        return;
    }
    s.version = dict_version(e);
    s.doc = doc;
    // The copy is kept only for the very list it was made from (its items
    // are compared one by one before use); anything else, a missing
    // "q_emb" included, is read afresh, and what is not an exact list of
    // exact floats goes to the plain scan.
    const bool copied = s.kind == Kind::filtered || s.kind == Kind::exact_only;
    if (!copied || !vec || vec != s.vec || !PyList_CheckExact(vec)) {
        s.drop_vector();
        s.vec = vec;
        s.kind = Kind::plain_vec;
    }
}

struct Query {
    std::vector<double> d;   // the query's values
    std::vector<float> f;    // rounded to float32
    bool exact_only = false;
    double norm = 0.0;
    // E = c_qv * Q * V + c_sum * (Q + V) + c_0 (before the final margins).
    double c_qv = 0.0, c_sum = 0.0, c_0 = 0.0;
    // The pre-filter: the values as multiples of q8.scale (0 when it does
    // not apply), and the compensated score's own error, c3 * Q * V + c3_0.
    std::vector<std::int16_t> i16;
    core::q8::Form q8;
    double c3 = 0.0, c3_0 = 0.0;
};

bool prepare(PyObject* q_emb, Query& q) {
    if (!similarity::as_doubles(q_emb, q.d))
        return false;
    const std::size_t n = q.d.size();
    q.f.resize(n);
    double sum_sq = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = q.d[i];
        if (std::fabs(x) <= kMaxMagnitude) {
            q.f[i] = static_cast<float>(x);
            sum_sq += x * x;
        } else {
            q.f[i] = 0.0f;
            q.exact_only = true;
        }
    }
    q.norm = core::q8::norm_bound(sum_sq, n);
    const double dn = static_cast<double>(n);
    const double k = static_cast<double>(core::f32::rounding_depth(n));
    if (k * kU32 >= 0.5 || dn * kU >= 0x1p-20) {
        q.exact_only = true;   // too long for the bound as written
        return true;
    }
    const double gamma_k = k * kU32 / (1.0 - k * kU32) * (1.0 + 0x1p-40);
    const double gamma_n = dn * kU / (1.0 - dn * kU) * (1.0 + 0x1p-40);
    const double root_n = std::sqrt(dn) * (1.0 + 0x1p-50);
    const double up = 1.0 + kU32;
    // 1: inputs; 2: float32 evaluation (|a||b| expanded); 3: the compensated score.
    q.c_qv = (2.0 * kU32 + kU32 * kU32) + gamma_k * up * up + (3.0 * kU + 2.0 * gamma_n * gamma_n);
    q.c_sum = root_n * kTau * up * (1.0 + gamma_k);
    q.c_0 = dn * (kTau * kTau * (1.0 + gamma_k) + kTau * (1.0 + gamma_k) + 0x1p-1073);
    q.c3 = 3.0 * kU + 2.0 * gamma_n * gamma_n;
    q.c3_0 = dn * 0x1p-1073;
    if (!q.exact_only) {
        q.i16.resize(n);
        q.q8 = core::q8::quantize([&q](std::size_t i) { return q.d[i]; }, n, core::q8::kQueryMax, q.i16.data());
    }
    return true;
}

// The compensated score from the copied float objects themselves (proved
// to be the list's items), exactly as the plain scan computes it.
double exact_score(const double* q, const Slot& s, Py_ssize_t n) noexcept {
    core::Neumaier acc;
    s.for_each_item(n, [&](std::size_t i, PyObject* o) { acc.add(q[i] * PyFloat_AS_DOUBLE(o)); });
    return acc.result();
}

}  // namespace

class Index {
public:
    // 1 answered, 0 plain scan needed.
    //
    // First pass: prove every slot current (copying what changed) and bound
    // each entry's exact score R from the pre-filter, R in [A - E, A + E];
    // `floor`, the highest A - E, is at most the best exact score. Second
    // pass, in order: only entries whose A + E reaches the floor can be the
    // winner; the float32 filter and then the exact score decide among
    // them as in the plain scan. Nothing runs between the passes that could
    // change the containers.
    int search(PyObject* sem, const Query& q, PyObject* doc_id, Py_ssize_t& best_at, double& best) {
        PyObject** live = reinterpret_cast<PyListObject*>(sem)->ob_item;
        const Py_ssize_t n = PyList_GET_SIZE(sem);
        align(live, n);
        upper_.resize(static_cast<std::size_t>(n));
        const Py_ssize_t nq = static_cast<Py_ssize_t>(q.d.size());
        constexpr double kSkip = std::numeric_limits<double>::quiet_NaN();   // not in the search
        constexpr double kAny = std::numeric_limits<double>::infinity();     // not bounded
        double floor = -kAny;
        for (Py_ssize_t j = 0; j < n; ++j) {
            prefetch(live, n, j);
            Slot& s = slots_[static_cast<std::size_t>(j)];
            double& upper = upper_[static_cast<std::size_t>(j)];
            upper = kSkip;
            PyObject* e = live[j];
            if (s.entry != e || s.kind == Kind::empty || s.kind == Kind::plain_entry || !PyDict_CheckExact(e) ||
                dict_version(e) != s.version)
                refresh(s, e);
            if (s.kind == Kind::plain_entry)
                return 0;
            if (doc_id) {
                if (!s.doc)
                    return 0;   // the plain scan raises the missing key
                if (s.doc != doc_id) {
                    if (s.doc == Py_None)
                        continue;
                    if (!PyUnicode_CheckExact(s.doc))
                        return 0;
                    if (PyUnicode_Compare(s.doc, doc_id) != 0)
                        continue;
                }
            }
            if (s.kind == Kind::plain_vec || !s.holds_items_of(s.vec)) {
                if (!copy_vector(s))
                    return 0;
            }
            upper = kAny;
            if (s.kind == Kind::filtered && q.q8.scale != 0.0 && s.form.scale != 0.0) {
                const std::size_t common = static_cast<std::size_t>(std::min(nq, s.n));
                // Exact: a power of two times an integer below 2^53.
                const double a = q.q8.scale * s.form.scale * static_cast<double>(core::q8::dot(q.i16.data(), s.q8, common));
                const double err = (core::q8::error_bound(q.q8, s.form) + q.c3 * q.norm * s.norm + q.c3_0) *
                                       (1.0 + 0x1p-30) +
                                   0x1p-50 * std::fabs(a) + 0x1p-1000;
                upper = a + err;
                floor = std::max(floor, a - err);
            }
        }
        best = -1.0;
        best_at = -1;
        for (Py_ssize_t j = 0; j < n; ++j) {
            const double upper = upper_[static_cast<std::size_t>(j)];
            if (!(upper >= floor) || upper < best)
                continue;
            const Slot& s = slots_[static_cast<std::size_t>(j)];
            const Py_ssize_t common = std::min(nq, s.n);
            if (s.kind == Kind::filtered && !q.exact_only) {
                const double f = core::f32::dot(q.f.data(), s.f32, static_cast<std::size_t>(common));
                const double err = (q.c_qv * q.norm * s.norm + q.c_sum * (q.norm + s.norm) + q.c_0) *
                                       (1.0 + 0x1p-30) +
                                   0x1p-50 * std::fabs(f);
                if (f + err < best)
                    continue;
            }
            const double r = exact_score(q.d.data(), s, common);
            if (r > best) {
                best = r;
                best_at = j;
            }
        }
        return 1;
    }

private:
    // Every entry costs a few dependent cache misses (the dict's version,
    // the list's header, then its item array) besides our own block: start
    // them for the entries ahead. Our block (the pre-filter values and the
    // addresses) depends on nothing and goes first and furthest; the
    // headers next, far enough ahead to have arrived when the item array
    // (as last seen: a hint, never read through) is fetched by its address.
    // Distances measured at 1k-10k entries of 384-768 values; nearer ones
    // left the pass waiting on headers and on the 8-bit values.
    void prefetch(PyObject** live, Py_ssize_t n, Py_ssize_t j) const noexcept {
        constexpr Py_ssize_t kBlocks = 48, kHeaders = 32, kArrays = 16;
        if (j + kBlocks < n) {
            const Slot& b = slots_[static_cast<std::size_t>(j + kBlocks)];
            const char* to = reinterpret_cast<const char*>(b.f32);
            for (const char* from = static_cast<const char*>(b.block); from < to; from += 64)
                __builtin_prefetch(from);
        }
        if (j + kHeaders < n) {
            const Slot& h = slots_[static_cast<std::size_t>(j + kHeaders)];
            __builtin_prefetch(live[j + kHeaders]);
            __builtin_prefetch(reinterpret_cast<char*>(live[j + kHeaders]) + 32);
            if (h.vec)
                __builtin_prefetch(h.vec);
        }
        if (j + kArrays < n) {
            const Slot& a = slots_[static_cast<std::size_t>(j + kArrays)];
            const char* items = reinterpret_cast<const char*>(a.items_hint);
            if (items && a.block) {
                const std::size_t bytes = static_cast<std::size_t>(a.n) * sizeof(PyObject*);
                for (std::size_t k = 0; k < bytes; k += 64)
                    __builtin_prefetch(items + k);
            }
        }
    }

    // Puts slots_ in the order of the live list: the common case (oldest
    // entries dropped, new ones appended) by one comparison per entry,
    // anything else through a map from entry address to slots. Stale
    // slots that happen to match an address are caught by the version.
    void align(PyObject** live, Py_ssize_t n_live) {
        const std::size_t n = static_cast<std::size_t>(n_live);
        const std::size_t m = slots_.size();
        if (n == 0) {
            slots_.clear();
            return;
        }
        std::size_t d = 0;
        while (d < m && slots_[d].entry != live[0])
            ++d;
        if (d < m) {
            const std::size_t k = std::min(m - d, n);
            std::size_t j = 0;
            while (j < k && slots_[d + j].entry == live[j])
                ++j;
            if (j == k) {
                slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(d + k), slots_.end());
                slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(d));
                slots_.resize(n);
                return;
            }
        }
        // Slots by entry address; equal addresses chained in order.
        std::unordered_map<PyObject*, std::size_t> first;
        std::vector<std::size_t> next(m, m);
        first.reserve(m);
        for (std::size_t i = m; i-- > 0;) {
            auto [it, fresh] = first.try_emplace(slots_[i].entry, i);
            if (!fresh) {
                next[i] = it->second;
                it->second = i;
            }
        }
        std::vector<Slot> order(n);
        for (std::size_t j = 0; j < n; ++j) {
            auto it = first.find(live[j]);
            if (it == first.end() || it->second == m)
                continue;
            order[j] = std::move(slots_[it->second]);
            it->second = next[it->second];
        }
        slots_ = std::move(order);
    }

    std::vector<Slot> slots_;
    std::vector<double> upper_;   // per entry, for the second pass
};

void release(Index*& index) noexcept {
    delete index;
    index = nullptr;
}

int search(PyObject* sem, PyObject* q_emb, PyObject* doc_id, similarity::Best& out) {
    if (!kHaveDictVersion || Py_TYPE(sem) != S.bounded_list_type)
        return 0;
    if (doc_id && !PyUnicode_CheckExact(doc_id))
        return 0;
    Index*& index = store::index_of(sem);
    Py_ssize_t best_at = -1;
    double best = -1.0;
    try {
        Query q;
        if (!prepare(q_emb, q))
            return 0;
        if (!index)
            index = new Index;
        if (!index->search(sem, q, doc_id, best_at, best))
            return 0;
    } catch (const std::bad_alloc&) {
        release(index);
        return 0;
    }
    out.entry.reset();
    out.score.reset();
    if (best_at < 0)
        return 1;
    out.score = py::new_float(best);
    if (!out.score)
        return -1;
    out.entry = Ref::borrow(PyList_GET_ITEM(sem, best_at));
    return 1;
}

}  // namespace qv::sem_index
