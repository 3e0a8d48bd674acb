// Interned strings for every attribute name, mapping key and fixed value the
// engine touches, created once when the module is initialised. (The request
// formats live with the model client, the trace note formats in notes.hpp.)
#pragma once
#include "py/ref.hpp"

// X(member, "text")
#define QV_NAME_LIST(X)                                    \
    /* engine attributes and store members */              \
    X(cfg, "cfg")                                          \
    X(store, "store")                                      \
    X(stats, "stats")                                      \
    X(docs, "docs")                                        \
    X(exact, "exact")                                      \
    X(sem, "sem")                                          \
    X(corrections, "corrections")                          \
    X(record_event, "record_event")                        \
    X(is_new, "is_new")                                    \
    X(provenance, "provenance")                            \
    X(meaning_event, "meaning_event")                      \
    X(qv, "qv")                                            \
    X(_cap, "_cap")                                        \
    X(get, "get")                                          \
    X(items, "items")                                      \
    X(append, "append")                                    \
    X(lower, "lower")                                      \
    X(strip, "strip")                                      \
    X(split, "split")                                      \
    X(loads, "loads")                                      \
    X(dumps, "dumps")                                      \
    X(__round__, "__round__")                              \
    /* engine methods called through the instance */       \
    X(_embed, "_embed")                                    \
    X(_call, "_call")                                      \
    X(_route_context, "_route_context")                    \
    X(_apply_correction, "_apply_correction")              \
    X(_event, "_event")                                    \
    /* configuration fields */                             \
    X(completion_url, "completion_url")                    \
    X(embedding_url, "embedding_url")                      \
    X(n_predict, "n_predict")                              \
    X(terse, "terse")                                      \
    X(use_exact, "use_exact")                              \
    X(use_semantic, "use_semantic")                        \
    X(use_routing, "use_routing")                          \
    X(semantic_threshold, "semantic_threshold")            \
    X(review_band, "review_band")                          \
    X(route_top_k, "route_top_k")                          \
    X(margin_hi, "margin_hi")                              \
    X(sim_floor, "sim_floor")                              \
    X(accept_conf, "accept_conf")                          \
    /* statistics keys */                                  \
    X(requests, "requests")                                \
    X(model_calls, "model_calls")                          \
    X(exact_reuse, "exact_reuse")                          \
    X(semantic_reuse, "semantic_reuse")                    \
    X(reviews, "reviews")                                  \
    X(escalations, "escalations")                          \
    X(corrections_applied, "corrections_applied")          \
    X(context_tokens, "context_tokens")                    \
    X(calls_avoided_pct, "calls_avoided_pct")              \
    X(avg_context_tokens_per_call, "avg_context_tokens_per_call") \
    /* record keys */                                      \
    X(cell, "cell")                                        \
    X(note, "note")                                        \
    X(chunks, "chunks")                                    \
    X(emb, "emb")                                          \
    X(hash, "hash")                                        \
    X(to, "to")                                            \
    X(scope, "scope")                                      \
    X(q_emb, "q_emb")                                      \
    X(question, "question")                                \
    X(answer, "answer")                                    \
    X(doc_id, "doc_id")                                    \
    X(event, "event")                                      \
    X(claim, "claim")                                      \
    X(confidence, "confidence")                            \
    X(route, "route")                                      \
    X(source, "source")                                    \
    X(trace, "trace")                                      \
    X(input, "input")                                      \
    X(memory, "memory")                                    \
    X(model, "model")                                      \
    X(embedding, "embedding")                              \
    X(content, "content")                                  \
    X(tokens_evaluated, "tokens_evaluated")                \
    X(timings, "timings")                                  \
    X(prompt_n, "prompt_n")                                \
    /* fixed values */                                     \
    X(empty, "")                                           \
    X(dash, "-")                                           \
    X(ask, "ask")                                          \
    X(all, "all")                                          \
    X(similar, "similar")                                  \
    X(nl2, "\n\n")                                         \
    X(nl, "\n")                                            \
    X(pipe, "|")                                           \
    X(sem_sep, "|sem|")                                    \
    X(gw_prefix, "|gw|")                                   \
    X(semantic, "semantic")                                \
    X(REUSE_VERIFIED, "REUSE_VERIFIED")                    \
    X(ACCEPT, "ACCEPT")                                    \
    X(REVIEW, "REVIEW")                                    \
    X(meaning_memory_exact, "meaning_memory_exact")        \
    X(meaning_memory_semantic, "meaning_memory_semantic")  \
    X(correction_memory, "correction_memory")              \
    X(llama8b, "llama8b")                                  \
    X(provided, "provided")                                \
    X(none, "none")                                        \
    X(escalate, "escalate")                                \
    X(top1, "top1")                                        \
    X(ObjectCell, "ObjectCell")                            \
    X(MemoryCell, "MemoryCell")                            \
    X(RouterCell, "RouterCell")                            \
    X(ModelCell, "ModelCell")                              \
    X(CorrectionMemoryCell, "CorrectionMemoryCell")

namespace qv::py {

// Holds one interned string per QV_NAME_LIST entry: the first argument of each X is the field name
// and the second is its text, so adding a name takes one X line in the list. A field's name and
// its text can differ (for example, sem_sep holds "|sem|" and nl2 holds two newlines), so read the
// list to find a field's text. Callers compare against these objects or pass them as attribute
// names and keys directly, without building a new string on each call.
struct Names {
// Every field starts null. init_names() treats null as "not created yet", and a field that is
// already set is never replaced.
#define QV_NAME_MEMBER(m, s) PyObject* m = nullptr;
    // Expands to one field declaration per entry, in list order.
    QV_NAME_LIST(QV_NAME_MEMBER)
#undef QV_NAME_MEMBER
};

// Filled by init_names(); valid for the life of the interpreter.
extern Names N;
// Returns 0 once every field is set. It returns -1, with the interpreter's error set, at the first
// string it cannot create. Fields created before that failure stay set, so a later call creates
// only the ones that are still null.
int init_names();

}  // namespace qv::py
