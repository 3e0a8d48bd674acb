#include "sem_index.hpp"

#include "core/address_pack.hpp"
#include "core/address_map.hpp"
#include "core/f32_kernels.hpp"
#include "core/neumaier.hpp"
#include "core/q8.hpp"
#include "core/thread_pool.hpp"
#include "module.hpp"
#include "py/names.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// How the index proves that its copy is current, without running any
// Python code and without holding a reference to anything a caller could
// reach through the containers:
//
// * An entry is the same dict in the same state as when it was read when
//   the live list holds, at that position, the dict at the address read,
//   and that dict has not changed since. Two proofs of "not changed":
//   - Dict watchers (CPython 3.12 and later): the index registers one
//     watcher for the process and watches every entry dict it reads. The
//     interpreter calls the watcher before any change to a watched dict
//     (an item added, replaced or deleted, clear(), update(), a clone into
//     it) and when it is freed; these are the same places where it gives
//     the dict a new version tag. The callback only notes the dict's
//     address in a ring (ChangeLog), and each search first takes the
//     addresses noted since its last one as changed; if the ring wrapped
//     in between, every entry counts as changed. A freed dict is noted
//     before its address can be reused, so a new dict at an old address
//     is never taken for the old one. Nothing about the dict is read, so
//     this costs no memory access per entry.
//   - The version tag (up to CPython 3.13; the fallback where no watcher
//     can be had): the dict is an exact dict with the version tag read.
//     The interpreter gives every dict a fresh tag from one counter at
//     creation and at every change, so a dict freed and another made at
//     the same address, or a dict changed in any way, never shows the
//     stored pair again. (On 3.12 and 3.13 the low bits of the tag hold
//     the watchers of the dict; a watcher added later changes the tag,
//     which only costs a new read.)
//   An unchanged dict still holds the same "q_emb" and "doc_id" objects,
//   which keeps them alive, and neither an exact dict nor an exact list
//   can change its type.
// * A vector (an exact list, whose contents can change with no trace
//   outside its item array) is current when its length and every item
//   pointer equal those copied. The index holds a reference to each float
//   it copied, so none of them can be freed and its address reused: an
//   equal pointer is the same immutable float, with the same value.
//
// Anything else (entries that are not exact dicts with exact-string keys,
// vectors that are not exact lists of exact floats, doc ids other than
// strings and None, a query that is not a list or tuple of exact floats)
// leaves the search to the plain scan, and so does a free-threaded build,
// where the interpreter lock does not stop other threads.
//
// The first pass on all cores. Nothing the interpreter holds can change
// while the search holds the interpreter lock, so worker threads
// (core/thread_pool.hpp) split the first pass between them, chunk by chunk.
// They only read memory: the live list, our slots, and for the version
// tag the dict's header; they never call into the interpreter, change a
// reference count or allocate through it. An entry they cannot prove
// current, or whose vector needs a new copy, is left to the calling
// thread, which reads it afresh afterwards exactly as the one-thread scan
// does. Doc ids are compared by codes our own table gives to their
// contents when an entry is read (equal strings, equal codes), so the
// workers compare integers. Each chunk keeps the highest lower bound it
// met; the maximum over chunks is the one-thread floor (max is exact and
// order-free), and the second pass runs on the calling thread in order,
// so the result is that of the one-thread scan, bit for bit, whatever the
// number of threads. An entry that sends the search to the plain scan (the
// scan would raise there, or the index cannot serve it) stops the workers
// at their next chunk; the plain scan then raises what it raises.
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

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
constexpr bool kHaveDictVersion = true;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
inline std::uint64_t dict_version(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_version_tag; }
#pragma GCC diagnostic pop
#else
constexpr bool kHaveDictVersion = false;
inline std::uint64_t dict_version(PyObject*) noexcept { return 0; }
#endif

#if PY_VERSION_HEX >= 0x030C0000 && !defined(Py_GIL_DISABLED)
#define QV_DICT_WATCHERS 1
#endif

constexpr double kMaxMagnitude = core::q8::kMaxMagnitude;
constexpr double kU32 = 0x1p-24;
constexpr double kU = 0x1p-53;
constexpr double kTau = 0x1p-149;

// ---- how entries are proved unchanged ----------------------------------------

enum class Proof : std::uint8_t { off, version, watch };

const char* proof_name(Proof p) noexcept {
    return p == Proof::watch ? "watch" : p == Proof::version ? "version" : "off";
}

#ifdef QV_DICT_WATCHERS
// The addresses of watched dicts in the order they changed (or were
// freed), as a ring the searches read behind.
struct ChangeLog {
    static constexpr std::size_t kSize = std::size_t{1} << 14;
    int id = -1;                            // our watcher, once registered
    bool unavailable = false;               // no watcher to be had, or ours was taken away
    PyInterpreterState* interp = nullptr;   // where the watcher is registered
    PyObject* canary = nullptr;             // a dict of ours, watched and changed by every search
    bool flip = false;
    std::uint64_t seq = 0;                  // changes noted so far
    PyObject* ring[kSize] = {};
};
ChangeLog g_log;

// Runs on the interpreter's thread before a watched dict changes or is
// freed: notes the address and nothing else (no Python code, no error).
int on_dict_event(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    g_log.ring[g_log.seq++ & (ChangeLog::kSize - 1)] = dict;
    return 0;
}

bool give_up_watching() noexcept {
    PyErr_Clear();
    g_log.unavailable = true;
    return false;
}

// Our watcher, registered on first use; false when none can be had (an
// interpreter has eight for the whole process, some of them its own) or
// in another interpreter. Watcher ids are not owned: C code could clear
// ours, and another callback could then get its id. So each search first
// changes a dict of our own and sees the change arrive; when it does not,
// the index stops watching for good.
bool watcher_ready() noexcept {
    if (g_log.unavailable)
        return false;
    if (g_log.id < 0) {
        const int id = PyDict_AddWatcher(on_dict_event);
        if (id < 0)
            return give_up_watching();
        g_log.id = id;
        g_log.interp = PyInterpreterState_Get();
        g_log.canary = PyDict_New();
        if (!g_log.canary || PyDict_SetItem(g_log.canary, Py_None, Py_False) < 0 ||
            PyDict_Watch(id, g_log.canary) < 0) {
            PyErr_Clear();
            PyDict_ClearWatcher(id);   // the id goes back to the interpreter
            return give_up_watching();
        }
    }
    if (g_log.interp != PyInterpreterState_Get())
        return false;
    const std::uint64_t before = g_log.seq;
    g_log.flip = !g_log.flip;
    if (PyDict_SetItem(g_log.canary, Py_None, g_log.flip ? Py_True : Py_False) < 0 || g_log.seq == before)
        return give_up_watching();
    return true;
}
#endif

// ---- settings ----------------------------------------------------------------

// Work (values read: entries times their length) below which one more
// thread does not pay for itself; bench/bench_semantic.py --crossover.
constexpr std::size_t kMinValuesPerThread = std::size_t{1} << 18;
// Chunks per thread (the pass hands them out as threads come free) and the
// fewest entries in a chunk.
constexpr std::size_t kChunksPerThread = 32;
constexpr std::size_t kMinChunk = 32;

struct Settings {
    bool read = false;
    unsigned threads = 0;                        // cap; 0: every usable core
    std::size_t min_values = kMinValuesPerThread;
    bool forced_min = false;                     // min_values set by the hook
    bool version_only = false;                   // the hook's proof="version"
};
Settings g_settings;

// What the last indexed search did (for the tests' hook).
struct LastScan {
    unsigned threads = 0;
    std::size_t chunks = 0, chunks_run = 0, pending = 0;
};
LastScan g_last;

// QV_SEM_THREADS: a positive integer caps the threads; anything else means
// every usable core.
unsigned threads_from_environment() noexcept {
    const char* text = std::getenv("QV_SEM_THREADS");
    if (!text || !*text)
        return 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    return (*end == '\0' && v >= 1) ? static_cast<unsigned>(std::min(v, 4096L)) : 0;
}

const Settings& settings() noexcept {
    if (!g_settings.read) {
        g_settings.threads = threads_from_environment();
        g_settings.read = true;
    }
    return g_settings;
}

// Threads for a pass over `values` values.
unsigned threads_for(std::size_t values) noexcept {
    const Settings& set = settings();
    if (set.threads == 1 || values < 2 * set.min_values)
        return 1;
    unsigned t = core::usable_cores();
    if (set.threads)
        t = std::min(t, set.threads);
    if (set.min_values)
        t = static_cast<unsigned>(std::min<std::size_t>(t, values / set.min_values));
    return std::max(t, 1u);
}

Proof proof_mode() noexcept {
#ifdef QV_DICT_WATCHERS
    if (!g_settings.version_only && watcher_ready())
        return Proof::watch;
#endif
    return kHaveDictVersion ? Proof::version : Proof::off;
}

// ---- slots ---------------------------------------------------------------------

enum class Kind : std::uint8_t {
    empty,        // nothing read yet
    filtered,     // vector copied; both filters apply
    exact_only,   // vector copied; holds a value the filter does not cover
    plain_vec,    // entry read, but its vector is not (yet) copied
    plain_entry,  // not an exact dict with exact-string keys
};

// Doc id codes below kFirstDoc; the others stand for string contents.
enum : std::uint32_t { kNoDoc = 0, kNoneDoc = 1, kForeignDoc = 2, kFirstDoc = 16 };
constexpr std::uint32_t kNoFilter = 3;   // the query's code when it has no doc id

struct Slot {
    std::uint64_t version = 0;   // the entry's version tag when it was read; with watchers,
                                 // the number of changes noted by then
    PyObject* vec = nullptr;     // its "q_emb" (kept alive by the unchanged entry), or null
    // The n floats the copy was made from, each holding one reference of
    // ours: packed (address_pack) when they fit, else as plain pointers.
    void* block = nullptr;       // owns, in this order: q8(), the addresses, f32
    float* f32 = nullptr;        // their values in float32
    PyObject** full = nullptr;   // plain pointers, or null when packed
    const address_pack::Break* breaks = nullptr;   // the packed form
    std::size_t n_breaks = 0;
    PyObject** items_hint = nullptr;   // the list's item array when last seen (prefetch only)
    Py_ssize_t n = 0;
    double norm = 0.0;           // upper bound of the vector's 2-norm
    core::q8::Form form;         // of q8 (scale 0 when the pre-filter does not apply)
    std::uint32_t epoch = 0;     // the index's epoch when read; 0: never current
    std::uint32_t doc_code = kNoDoc;   // of its "doc_id" (kNoDoc when it has none)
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

    // The values in the pre-filter's integer form.
    std::int8_t* q8() const noexcept { return static_cast<std::int8_t*>(block); }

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
        items_hint = nullptr;
        n = 0;
        form = core::q8::Form{};
    }

private:
    void take(Slot& o) noexcept {
        version = o.version;
        vec = o.vec;
        block = o.block;
        f32 = o.f32;
        full = o.full;
        items_hint = o.items_hint;
        breaks = o.breaks;
        n_breaks = o.n_breaks;
        form = o.form;
        n = o.n;
        norm = o.norm;
        epoch = o.epoch;
        doc_code = o.doc_code;
        kind = o.kind;
        o.block = nullptr;
        o.n = 0;
        o.epoch = 0;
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
                                    core::q8::kEntryMax, s.q8());
    return true;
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

// The slots in the order of the live list, with each slot's entry address
// (identity only, never dereferenced unless live) in an array of its own,
// which the common case of align() compares in one sweep. Dropping the
// oldest entries (the common change: the list is capped) moves a start
// offset; the storage is compacted once half of it is dropped.
class SlotRow {
public:
    std::size_t size() const noexcept { return n_; }
    Slot& operator[](std::size_t j) noexcept { return slots_[first_ + j]; }
    const Slot& operator[](std::size_t j) const noexcept { return slots_[first_ + j]; }
    PyObject*& entry(std::size_t j) noexcept { return entries_[first_ + j]; }
    PyObject* entry(std::size_t j) const noexcept { return entries_[first_ + j]; }
    PyObject* const* entries() const noexcept { return entries_.data() + first_; }

    void clear() noexcept {
        slots_.clear();
        entries_.clear();
        first_ = n_ = 0;
    }

    // Keeps slots [d, d + k) as the first k, then empty ones up to n.
    void keep(std::size_t d, std::size_t k, std::size_t n) {
        for (std::size_t i = 0; i < d; ++i)
            slots_[first_ + i] = Slot{};   // its references go now
        first_ += d;
        slots_.resize(first_ + k);
        entries_.resize(first_ + k);
        if (first_ > 64 && first_ * 2 > slots_.size()) {
            std::move(slots_.begin() + static_cast<std::ptrdiff_t>(first_), slots_.end(), slots_.begin());
            std::move(entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end(), entries_.begin());
            slots_.resize(k);
            entries_.resize(k);
            first_ = 0;
        }
        slots_.resize(first_ + n);
        entries_.resize(first_ + n, nullptr);
        n_ = n;
    }

    // Replaces every slot.
    void assign(std::vector<Slot>&& slots, std::vector<PyObject*>&& entries) noexcept {
        slots_ = std::move(slots);
        entries_ = std::move(entries);
        first_ = 0;
        n_ = slots_.size();
    }

private:
    std::vector<Slot> slots_;
    std::vector<PyObject*> entries_;
    std::size_t first_ = 0, n_ = 0;
};

constexpr double kSkip = std::numeric_limits<double>::quiet_NaN();   // not in the search
constexpr double kAny = std::numeric_limits<double>::infinity();     // not bounded

// One search's first pass: what every thread reads, never writes.
struct Pass {
    PyObject** live;
    std::size_t n;
    const Query* q;
    Py_ssize_t nq;
    std::uint32_t doc;   // the query's doc code, or kNoFilter
    Proof proof;
    std::size_t chunk;   // entries per chunk
};

// What one chunk of the first pass found.
struct alignas(64) ChunkOut {
    double floor = -kAny;       // its highest lower bound
    std::size_t values = 0;     // the values of the vectors it proved
    std::uint32_t pending = 0;  // entries left to the calling thread
    bool plain = false;         // an entry sends the search to the plain scan
};

// What the first pass makes of an entry proved current.
enum class Step { bound, skip, copy, plain };

}  // namespace

class Index {
public:
    Index() noexcept : epoch_(1) {}

    // 1 answered, 0 plain scan needed.
    //
    // First pass: prove every slot current (copying what changed) and bound
    // each entry's exact score R from the pre-filter, R in [A - E, A + E];
    // `floor`, the highest A - E, is at most the best exact score. The
    // workers take the slots they can prove and bound without the
    // interpreter; the calling thread then reads the rest afresh. Second
    // pass, in order: only entries whose A + E reaches the floor can be the
    // winner; the float32 filter and then the exact score decide among
    // them as in the plain scan. Nothing runs between the passes that could
    // change the containers.
    int search(PyObject* sem, const Query& q, PyObject* doc_id, Proof proof, Py_ssize_t& best_at, double& best) {
        if (proof != proof_)
            restart(proof);
#ifdef QV_DICT_WATCHERS
        if (proof == Proof::watch)
            catch_up();
#endif
        PyObject** live = reinterpret_cast<PyListObject*>(sem)->ob_item;
        const std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(sem));
        align(live, n);
        if (codes_.size() > 2 * n + 1024) {   // codes of strings no entry holds any more
            codes_.clear();
            next_epoch();
        }
        Pass p{live, n, &q, static_cast<Py_ssize_t>(q.d.size()), kNoFilter, proof, n};
        if (doc_id) {
            p.doc = code_of(doc_id);
            if (p.doc < kFirstDoc)
                return 0;
        }
        upper_.resize(n);
        pending_.resize(n);
        // The work: every item pointer is read, so the entries' lengths
        // count (as found by the last pass), or the query's.
        const unsigned threads = threads_for(std::max(n * q.d.size(), values_));
        std::size_t n_chunks = 1;
        if (threads > 1 && n > 1) {
            const std::size_t least = g_settings.forced_min ? 1 : kMinChunk;
            p.chunk = std::max(least, (n + threads * kChunksPerThread - 1) / (threads * kChunksPerThread));
            n_chunks = (n + p.chunk - 1) / p.chunk;
        }
        chunks_.assign(n_chunks, ChunkOut{});
        auto task = [this, &p](std::size_t c) noexcept { return check_chunk(c, p); };
        std::size_t ran = 0;
        core::ThreadPool* pool = n_chunks > 1 ? core::process_pool() : nullptr;
        ran = pool ? pool->run(n_chunks, threads, task) : run_alone(n_chunks, task);
        g_last = LastScan{pool ? std::min<unsigned>(threads, static_cast<unsigned>(n_chunks)) : 1u, n_chunks, ran, 0};
        double floor = -kAny;
        values_ = 0;
        for (std::size_t c = 0; c < ran; ++c) {
            if (chunks_[c].plain)
                return 0;
            floor = std::max(floor, chunks_[c].floor);
            values_ += chunks_[c].values;
            g_last.pending += chunks_[c].pending;
        }
        if (ran < n_chunks)
            return 0;
        for (std::size_t c = 0; c < n_chunks; ++c) {
            const std::uint32_t* at = pending_.data() + c * p.chunk;
            for (std::uint32_t k = 0; k < chunks_[c].pending; ++k)
                if (!visit(at[k], p, floor))
                    return 0;
        }
        dirty_.clear();   // every slot is now proved current or read afresh

        best = -1.0;
        best_at = -1;
        for (std::size_t j = 0; j < n; ++j) {
            const double upper = upper_[j];
            if (!(upper >= floor) || upper < best)
                continue;
            const Slot& s = slots_[j];
            const Py_ssize_t common = std::min(p.nq, s.n);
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
                best_at = static_cast<Py_ssize_t>(j);
            }
        }
        return 1;
    }

private:
    template <class F>
    static std::size_t run_alone(std::size_t n_chunks, F& task) noexcept {
        for (std::size_t c = 0; c < n_chunks; ++c)
            if (!task(c))
                return c + 1;
        return n_chunks;
    }

    // Slots made under another proof are of no use.
    void restart(Proof proof) noexcept {
        slots_.clear();
        dirty_.clear();
        proof_ = proof;
#ifdef QV_DICT_WATCHERS
        seen_ = g_log.seq;
#endif
        next_epoch();
    }

    // Every slot stops being current.
    void next_epoch() noexcept {
        if (++epoch_ == 0) {   // after 2^32 epochs: no stale slot may match again
            slots_.clear();
            epoch_ = 1;
        }
    }

#ifdef QV_DICT_WATCHERS
    // Notes the dicts changed since the last search, each with the number
    // of its last change; a slot read before that change is stale. Kept
    // until a first pass has proved or read every slot afresh.
    void catch_up() {
        if (g_log.seq - seen_ > ChangeLog::kSize || dirty_.size() > slots_.size() / 2 + 4096) {
            dirty_.clear();
            next_epoch();
        } else {
            for (std::uint64_t k = seen_; k != g_log.seq; ++k) {
                PyObject* d = g_log.ring[k & (ChangeLog::kSize - 1)];
                if (d != g_log.canary)
                    dirty_.put(reinterpret_cast<std::uintptr_t>(d), k);
            }
        }
        seen_ = g_log.seq;
    }
#endif

    // The slot still describes the entry: read from this very dict, which
    // has not changed since. Reads memory only.
    bool current(std::size_t j, PyObject* e, const Pass& p) const noexcept {
        const Slot& s = slots_[j];
        if (slots_.entry(j) != e || s.epoch != epoch_)
            return false;
        if (p.proof == Proof::watch) {
            const std::uint64_t* changed = dirty_.find(reinterpret_cast<std::uintptr_t>(e));
            return !changed || *changed < s.version;
        }
        return PyDict_CheckExact(e) && dict_version(e) == s.version;
    }

    // The first pass for a slot proved current. Reads memory only (and
    // notes the list's item array in the slot).
    static Step classify(Slot& s, const Pass& p) noexcept {
        if (s.kind == Kind::plain_entry)
            return Step::plain;
        if (p.doc != kNoFilter && s.doc_code != p.doc) {
            if (s.doc_code == kNoneDoc || s.doc_code >= kFirstDoc)
                return Step::skip;
            return Step::plain;   // no doc id (the scan raises), or one compared through Python
        }
        if (!s.vec)
            return Step::plain;   // the scan raises the missing key
        if (s.kind == Kind::plain_vec)
            return PyList_CheckExact(s.vec) ? Step::copy : Step::plain;
        return s.holds_items_of(s.vec) ? Step::bound : Step::copy;
    }

    // The pre-filter's bounds of an entry with a current copy.
    static void bound(const Slot& s, const Pass& p, double& upper, double& floor) noexcept {
        upper = kAny;
        const Query& q = *p.q;
        if (s.kind == Kind::filtered && q.q8.scale != 0.0 && s.form.scale != 0.0) {
            const std::size_t common = static_cast<std::size_t>(std::min(p.nq, s.n));
            // Exact: a power of two times an integer below 2^53.
            const double a = q.q8.scale * s.form.scale * static_cast<double>(core::q8::dot(q.i16.data(), s.q8(), common));
            const double err = (core::q8::error_bound(q.q8, s.form) + q.c3 * q.norm * s.norm + q.c3_0) *
                                   (1.0 + 0x1p-30) +
                               0x1p-50 * std::fabs(a) + 0x1p-1000;
            upper = a + err;
            floor = std::max(floor, a - err);
        }
    }

    // One chunk of the first pass, on any thread: touches only its own
    // entries' slots, bounds and chunk record. False when the search needs
    // the plain scan (the other threads then stop at their next chunk).
    bool check_chunk(std::size_t c, const Pass& p) noexcept {
        const std::size_t b = c * p.chunk, end = std::min(p.n, b + p.chunk);
        ChunkOut& out = chunks_[c];
        std::uint32_t* pending = pending_.data() + b;
        double floor = -kAny;
        std::size_t values = 0;
        std::uint32_t count = 0;
        warm_up(p, b, end);
        for (std::size_t j = b; j < end; ++j) {
            prefetch(p, end, j);
            Slot& s = slots_[j];
            upper_[j] = kSkip;
            PyObject* e = p.live[j];
            Step step;
            if (current(j, e, p))
                step = classify(s, p);
            else
                step = PyDict_CheckExact(e) ? Step::copy : Step::plain;
            if (step == Step::bound) {
                bound(s, p, upper_[j], floor);
                values += static_cast<std::size_t>(s.n);
            } else if (step == Step::copy) {
                pending[count++] = static_cast<std::uint32_t>(j);
            } else if (step == Step::plain) {
                out.plain = true;
                return false;
            }
        }
        out.floor = floor;
        out.values = values;
        out.pending = count;
        return true;
    }

    // The first pass for an entry the workers left: read afresh where it
    // changed, its vector copied; on the calling thread only. False when
    // the search needs the plain scan.
    bool visit(std::size_t j, const Pass& p, double& floor) {
        Slot& s = slots_[j];
        PyObject* e = p.live[j];
        if (!current(j, e, p) && !refresh(j, e, p))
            return false;
        const Step step = classify(s, p);
        if (step == Step::plain)
            return false;
        if (step == Step::skip)
            return true;
        if (step == Step::copy && !copy_vector(s))
            return false;
        bound(s, p, upper_[j], floor);
        return true;
    }

    // Reads the entry at a position whose slot does not match it. False
    // when the proof can no longer be had (the search goes to the plain
    // scan; no error is left set).
    bool refresh(std::size_t j, PyObject* e, const Pass& p) {
        Slot& s = slots_[j];
        PyObject *vec, *doc;
        slots_.entry(j) = e;
        s.epoch = 0;
        if (!read_entry(e, vec, doc)) {
            s.drop_vector();
            s.vec = nullptr;
            s.kind = Kind::plain_entry;
            s.doc_code = kNoDoc;
            // An exact dict (keys other than strings) stays what it is
            // until it changes; anything else is looked at every time.
            return !PyDict_CheckExact(e) || prove(s, e, p);
        }
        s.doc_code = code_of(doc);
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
        return prove(s, e, p);
    }

    // Records what proves the slot's dict unchanged from now on.
    bool prove(Slot& s, PyObject* e, const Pass& p) noexcept {
#ifdef QV_DICT_WATCHERS
        if (p.proof == Proof::watch) {
            if (PyDict_Watch(g_log.id, e) < 0) {
                PyErr_Clear();
                g_log.unavailable = true;   // someone cleared our watcher: no more watching
                return false;
            }
            s.version = g_log.seq;   // read after every change noted so far
            s.epoch = epoch_;
            return true;
        }
#endif
        (void)p;
        s.version = dict_version(e);
        s.epoch = epoch_;
        return true;
    }

    // The code of a doc id: equal strings get equal codes.
    std::uint32_t code_of(PyObject* doc) {
        if (!doc)
            return kNoDoc;
        if (doc == Py_None)
            return kNoneDoc;
        if (!PyUnicode_CheckExact(doc))
            return kForeignDoc;
#if PY_VERSION_HEX < 0x030C0000
        if (!PyUnicode_IS_READY(doc))
            return kForeignDoc;
#endif
        // A string's form is canonical (the narrowest kind that holds it),
        // so equal strings have equal kinds and bytes.
        const int kind = PyUnicode_KIND(doc);
        key_.assign(1, static_cast<char>(kind));
        key_.append(static_cast<const char*>(PyUnicode_DATA(doc)),
                    static_cast<std::size_t>(PyUnicode_GET_LENGTH(doc)) * static_cast<std::size_t>(kind));
        auto found = codes_.find(key_);
        if (found != codes_.end())
            return found->second;
        if (next_code_ == std::numeric_limits<std::uint32_t>::max())
            return kForeignDoc;
        codes_.emplace(key_, next_code_);
        return next_code_++;
    }

    // Every entry costs a few dependent cache misses (the list's header,
    // then its item array, and the dict's header for the version tag; with
    // watchers the dict is not read) besides our own block: start them for the entries ahead, within the
    // chunk. Our block (the pre-filter values and the addresses) depends on
    // nothing and goes first and furthest; the headers next, far enough
    // ahead to have arrived when the item array (as last seen: a hint,
    // never read through) is fetched by its address. Distances measured at
    // 1k-10k entries of 384-768 values; nearer ones left the pass waiting
    // on headers and on the 8-bit values.
    static constexpr std::size_t kBlocks = 48, kHeaders = 32, kArrays = 16;

    void prefetch_block(std::size_t k) const noexcept {
        const Slot& b = slots_[k];
        const char* to = reinterpret_cast<const char*>(b.f32);
        for (const char* from = static_cast<const char*>(b.block); from < to; from += 64)
            __builtin_prefetch(from);
    }
    void prefetch_header(const Pass& p, std::size_t k) const noexcept {
        if (p.proof != Proof::watch) {
            __builtin_prefetch(p.live[k]);
            __builtin_prefetch(reinterpret_cast<char*>(p.live[k]) + 32);
        }
        if (const PyObject* v = slots_[k].vec)
            __builtin_prefetch(v);
    }
    void prefetch_array(std::size_t k) const noexcept {
        const Slot& a = slots_[k];
        const char* items = reinterpret_cast<const char*>(a.items_hint);
        if (items && a.block) {
            const std::size_t bytes = static_cast<std::size_t>(a.n) * sizeof(PyObject*);
            for (std::size_t i = 0; i < bytes; i += 64)
                __builtin_prefetch(items + i);
        }
    }
    void prefetch(const Pass& p, std::size_t end, std::size_t j) const noexcept {
        if (j + kBlocks < end)
            prefetch_block(j + kBlocks);
        if (j + kHeaders < end)
            prefetch_header(p, j + kHeaders);
        if (j + kArrays < end)
            prefetch_array(j + kArrays);
    }
    // What prefetch() would have started for the first entries of a chunk.
    void warm_up(const Pass& p, std::size_t b, std::size_t end) const noexcept {
        if (b == 0 || end - b <= kArrays)
            return;   // the whole pass starting, or too short to matter
        for (std::size_t k = b; k < std::min(end, b + kBlocks); ++k)
            prefetch_block(k);
        for (std::size_t k = b; k < std::min(end, b + kHeaders); ++k)
            prefetch_header(p, k);
        for (std::size_t k = b; k < b + kArrays; ++k)
            prefetch_array(k);
    }

    // Puts slots_ in the order of the live list: the common case (oldest
    // entries dropped, new ones appended) by one comparison per entry,
    // anything else through a map from entry address to slots. Stale
    // slots that happen to match an address are caught by the proof.
    void align(PyObject** live, std::size_t n) {
        const std::size_t m = slots_.size();
        if (n == 0) {
            slots_.clear();
            return;
        }
        PyObject* const* entries = slots_.entries();
        std::size_t d = 0;
        while (d < m && entries[d] != live[0])
            ++d;
        if (d < m) {
            const std::size_t k = std::min(m - d, n);
            if (std::memcmp(entries + d, live, k * sizeof(PyObject*)) == 0) {
                slots_.keep(d, k, n);
                return;
            }
        }
        // Slots by entry address; equal addresses chained in order.
        std::unordered_map<PyObject*, std::size_t> first;
        std::vector<std::size_t> next(m, m);
        first.reserve(m);
        for (std::size_t i = m; i-- > 0;) {
            auto [it, fresh] = first.try_emplace(entries[i], i);
            if (!fresh) {
                next[i] = it->second;
                it->second = i;
            }
        }
        std::vector<Slot> order(n);
        std::vector<PyObject*> order_entries(n, nullptr);
        for (std::size_t j = 0; j < n; ++j) {
            auto it = first.find(live[j]);
            if (it == first.end() || it->second == m)
                continue;
            order[j] = std::move(slots_[it->second]);
            order_entries[j] = live[j];
            it->second = next[it->second];
        }
        slots_.assign(std::move(order), std::move(order_entries));
    }

    SlotRow slots_;
    std::vector<double> upper_;            // per entry, for the second pass
    std::vector<std::uint32_t> pending_;   // per chunk, from its first entry: the entries left to the caller
    std::vector<ChunkOut> chunks_;
    Proof proof_ = Proof::off;
    std::uint32_t epoch_;                  // slots read in another epoch are not current
    std::size_t values_ = 0;               // values the last first pass proved
    core::AddressMap dirty_;               // changed dicts -> number of the last change (Proof::watch)
#ifdef QV_DICT_WATCHERS
    std::uint64_t seen_ = g_log.seq;       // the change log read up to here
#endif
    std::unordered_map<std::string, std::uint32_t> codes_;   // doc id contents -> code
    std::uint32_t next_code_ = kFirstDoc;
    std::string key_;                      // scratch for code_of
};

void release(Index*& index) noexcept {
    delete index;
    index = nullptr;
}

int search(PyObject* sem, PyObject* q_emb, PyObject* doc_id, similarity::Best& out) {
    if (Py_TYPE(sem) != S.bounded_list_type)
        return 0;
    if (doc_id && !PyUnicode_CheckExact(doc_id))
        return 0;
    const Proof proof = proof_mode();
    if (proof == Proof::off)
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
        if (!index->search(sem, q, doc_id, proof, best_at, best))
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

// _BoundedList._index_options(threads=None, min_values=None, proof=None):
// for tests and benchmarks. threads caps the threads (0: back to
// QV_SEM_THREADS or every core); min_values sets the work per thread below
// which a pass stays on fewer threads (0: split even the smallest pass,
// chunk by entry; -1: the default); proof "version" keeps to version tags,
// "auto" takes watchers where there are any. Returns the settings in force
// and what the last indexed search did.
PyObject* options(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"threads", "min_values", "proof", nullptr};
    PyObject *threads = Py_None, *min_values = Py_None, *proof = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOO:_index_options", const_cast<char**>(kwlist), &threads,
                                     &min_values, &proof))
        return nullptr;
    settings();
    if (threads != Py_None) {
        const long t = PyLong_AsLong(threads);
        if (t == -1 && PyErr_Occurred())
            return nullptr;
        if (t < 0)
            return PyErr_Format(PyExc_ValueError, "threads must be >= 0");
        g_settings.threads = t == 0 ? threads_from_environment() : static_cast<unsigned>(std::min(t, 4096L));
    }
    if (min_values != Py_None) {
        const long long v = PyLong_AsLongLong(min_values);
        if (v == -1 && PyErr_Occurred())
            return nullptr;
        g_settings.forced_min = v >= 0;
        g_settings.min_values = v >= 0 ? static_cast<std::size_t>(v) : kMinValuesPerThread;
    }
    if (proof != Py_None) {
        if (!PyUnicode_Check(proof))
            return PyErr_Format(PyExc_TypeError, "proof must be a string");
        if (PyUnicode_CompareWithASCIIString(proof, "version") == 0)
            g_settings.version_only = true;
        else if (PyUnicode_CompareWithASCIIString(proof, "auto") == 0)
            g_settings.version_only = false;
        else
            return PyErr_Format(PyExc_ValueError, "proof must be 'auto' or 'version'");
    }
    const Proof mode = proof_mode();
#ifdef QV_DICT_WATCHERS
    const int watcher = g_log.id;
#else
    const int watcher = -1;
#endif
    return Py_BuildValue("{s:I,s:I,s:n,s:s,s:i,s:I,s:n,s:n,s:n}", "threads", g_settings.threads, "cores",
                         core::usable_cores(), "min_values", static_cast<Py_ssize_t>(g_settings.min_values),
                         "proof", proof_name(mode), "watcher", watcher, "last_threads", g_last.threads, "last_chunks",
                         static_cast<Py_ssize_t>(g_last.chunks), "last_chunks_run",
                         static_cast<Py_ssize_t>(g_last.chunks_run), "last_pending",
                         static_cast<Py_ssize_t>(g_last.pending));
}

const char options_doc[] =
    "_index_options(threads=None, min_values=None, proof=None)\n--\n\n";

}  // namespace qv::sem_index
