/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * qvlane.h - user-space client library of the qorvane lane (/dev/qorvane).
 *
 * A thin, C-callable layer over the lane ABI in qorvane_uapi.h: open the
 * device, map the 16 MiB lane, issue each ioctl command, wait for messages,
 * and read the control block, tables and trace ring through the mapping.
 *
 * Every function that can fail returns 0 (or a count) on success and a
 * negative errno value on failure, like the driver itself: -EAGAIN for an
 * empty ring, -ENOSPC for a full ring or table, -EFAULT, -ENOTTY, ...
 *
 * Reads through the mapping take no lock: another process may be changing
 * the lane at the same moment, so a record can be seen half-written. Use
 * qvlane_get_stats() for a consistent snapshot of the counters. Indices and
 * counts read from the mapping are clamped to their ranges before use, so a
 * corrupt control block never makes these helpers read outside the lane.
 *
 * A handle is not thread-safe; use one per thread or serialise calls.
 */
#ifndef QVLANE_H
#define QVLANE_H

#include <stddef.h>
#include <stdint.h>

#include "qorvane_uapi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QVLANE_DEFAULT_DEV "/dev/qorvane"

typedef struct qvlane qvlane;

/* Open the device (path NULL means QVLANE_DEFAULT_DEV). */
int qvlane_open(const char *path, qvlane **out);
/* Unmap (if mapped), close and free. NULL is accepted. */
void qvlane_close(qvlane *lane);
int qvlane_fd(const qvlane *lane);

/* Map the whole lane read-write (shared). Idempotent. */
int qvlane_map(qvlane *lane);
/* Start of the mapping, or NULL before qvlane_map(). */
volatile void *qvlane_base(const qvlane *lane);
/* The control block in the mapping, or NULL before qvlane_map(). */
volatile struct qv_control *qvlane_control(const qvlane *lane);

/* ioctl commands */
int qvlane_get_info(qvlane *lane, struct qv_info *info);
int qvlane_submit(qvlane *lane, const struct qcmsg *msg);
int qvlane_fetch(qvlane *lane, struct qcmsg *msg);
int qvlane_reset(qvlane *lane);
int qvlane_get_stats(qvlane *lane, struct qv_stats *stats);
int qvlane_register_cell(qvlane *lane, const struct qv_cell_rec *cell);
int qvlane_create_object(qvlane *lane, const struct qv_object_rec *obj);
int qvlane_append_trace(qvlane *lane, const struct qv_trace_rec *rec);
int qvlane_emit_result(qvlane *lane, const struct qcmsg *msg);
int qvlane_fetch_result(qvlane *lane, struct qcmsg *msg);

/*
 * Wait until the in ring holds a message: 1 when readable, 0 on time-out,
 * negative errno on failure. timeout_ms < 0 waits without limit. EINTR is
 * returned as -EINTR so callers can stop on a signal.
 */
int qvlane_wait(qvlane *lane, int timeout_ms);

/* --- Reading the mapping (all need qvlane_map(); -ENXIO otherwise) --- */

/* Copy of the control block (fields may be mutually inconsistent). */
int qvlane_read_control(const qvlane *lane, struct qv_control *out);

/* Cell record `index`; -ERANGE unless index < min(registered_cells, cap). */
int qvlane_cell_at(const qvlane *lane, uint32_t index, struct qv_cell_rec *out);
/* Object record `index`; -ERANGE unless index < min(object_count, cap). */
int qvlane_object_at(const qvlane *lane, uint32_t index, struct qv_object_rec *out);

/*
 * Copy up to `max` of the newest valid trace records, oldest first, into
 * out[]. Returns how many were copied (min(max, trace_count, 65536)).
 */
int qvlane_trace_newest(const qvlane *lane, struct qv_trace_rec *out, uint32_t max);

/* Depth of a ring from its indices: (tail - head) mod 1024. */
uint32_t qvlane_ring_depth(uint32_t head, uint32_t tail);

/* 1 when msg->checksum matches bytes 0..59, else 0. */
int qvlane_checksum_ok(const struct qcmsg *msg);

/* Short symbolic name of a result ("EAGAIN", "ENOSPC", ...; "OK" for 0). */
const char *qvlane_errname(int result);

#ifdef __cplusplus
}
#endif

#endif /* QVLANE_H */
