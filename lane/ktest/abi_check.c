/*
 * The lane ABI, pinned: every record size and field offset, the constants,
 * the region tiling and the full ioctl values, checked at compile time by a
 * program that includes the installed header. Built as C11 and as C++20;
 * at run time it checks the known checksum of the all-zero version-2
 * message.
 */
#include "qorvane_uapi.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#if defined(__cplusplus)
/* C++ spells the compile-time assertion static_assert and C11 spells it _Static_assert; both take
   a message string, so every pin below compiles the same way in either language. */
#define QV_ABI_ASSERT(e, m)	static_assert(e, m)
#else
#define QV_ABI_ASSERT(e, m)	_Static_assert(e, m)
#endif

/* A failing pin stops the build with a message such as "qcmsg.checksum offset", built by
   stringising the type and field names and joining the adjacent literals. */
#define QV_PIN(t, f, o) \
	QV_ABI_ASSERT(offsetof(struct t, f) == (o), #t "." #f " offset")
#define QV_PIN_SIZE(t, n) \
	QV_ABI_ASSERT(sizeof(struct t) == (n), #t " size")

/* Each pair of 32-bit fields before a 64-bit one (health with registered_cells, object_count with
   trace_tail) fills one 8-byte slot, so boot_ns lands at 120 and trace_count at 136 with no
   padding. */
QV_PIN_SIZE(qv_control, 144);
QV_PIN(qv_control, magic, 0);
QV_PIN(qv_control, abi_version, 4);
QV_PIN(qv_control, lane_size, 8);
QV_PIN(qv_control, ring_slots, 12);
QV_PIN(qv_control, off_control, 16);
QV_PIN(qv_control, sz_control, 20);
QV_PIN(qv_control, off_objects, 24);
QV_PIN(qv_control, sz_objects, 28);
QV_PIN(qv_control, off_msg_rings, 32);
QV_PIN(qv_control, sz_msg_rings, 36);
QV_PIN(qv_control, off_cell_state, 40);
QV_PIN(qv_control, sz_cell_state, 44);
QV_PIN(qv_control, off_trace, 48);
QV_PIN(qv_control, sz_trace, 52);
QV_PIN(qv_control, off_correction, 56);
QV_PIN(qv_control, sz_correction, 60);
QV_PIN(qv_control, off_accel, 64);
QV_PIN(qv_control, sz_accel, 68);
QV_PIN(qv_control, in_head, 72);
QV_PIN(qv_control, in_tail, 76);
QV_PIN(qv_control, out_head, 80);
QV_PIN(qv_control, out_tail, 84);
/* submit_count is 8-byte aligned only because exactly twenty-two u32 words precede it: 22 * 4 =
   88. */
QV_PIN(qv_control, submit_count, 88);
QV_PIN(qv_control, fetch_count, 96);
QV_PIN(qv_control, drop_count, 104);
QV_PIN(qv_control, health, 112);
QV_PIN(qv_control, registered_cells, 116);
QV_PIN(qv_control, boot_ns, 120);
QV_PIN(qv_control, object_count, 128);
QV_PIN(qv_control, trace_tail, 132);
QV_PIN(qv_control, trace_count, 136);

/* The checksum is the last word, at 60; qv_checksum folds only the fifteen words before it, 15 * 4
   = 60 bytes. */
QV_PIN_SIZE(qcmsg, 64);
QV_PIN(qcmsg, version, 0);
QV_PIN(qcmsg, source_cell, 2);
QV_PIN(qcmsg, target_cell, 4);
QV_PIN(qcmsg, object_id, 6);
QV_PIN(qcmsg, counter, 8);
QV_PIN(qcmsg, reserved0, 12);
QV_PIN(qcmsg, object_hash_lo, 16);
QV_PIN(qcmsg, object_hash_hi, 24);
QV_PIN(qcmsg, claim, 32);
QV_PIN(qcmsg, confidence, 34);
QV_PIN(qcmsg, source_type, 35);
QV_PIN(qcmsg, route, 36);
QV_PIN(qcmsg, flags, 37);
QV_PIN(qcmsg, trace_id, 38);
QV_PIN(qcmsg, payload_offset, 40);
QV_PIN(qcmsg, payload_size, 44);
QV_PIN(qcmsg, provenance_mask, 48);
QV_PIN(qcmsg, cost_hint, 52);
QV_PIN(qcmsg, latency_budget_us, 56);
QV_PIN(qcmsg, checksum, 60);

QV_PIN_SIZE(qv_cell_rec, 32);
QV_PIN(qv_cell_rec, cell_id, 0);
QV_PIN(qv_cell_rec, cell_type, 2);
QV_PIN(qv_cell_rec, flags, 4);
/* name spans bytes 8 to 31, its 24 bytes ending the record at exactly 32. */
QV_PIN(qv_cell_rec, name, 8);

QV_PIN_SIZE(qv_object_rec, 32);
QV_PIN(qv_object_rec, object_id, 0);
QV_PIN(qv_object_rec, flags, 2);
QV_PIN(qv_object_rec, size, 4);
QV_PIN(qv_object_rec, hash_lo, 8);
QV_PIN(qv_object_rec, hash_hi, 16);
QV_PIN(qv_object_rec, created_counter, 24);
QV_PIN(qv_object_rec, reserved, 28);

/* path takes 16 bytes from 30 to 46, and reserved's 18 bytes carry the record to 46 + 18 = 64. */
QV_PIN_SIZE(qv_trace_rec, 64);
QV_PIN(qv_trace_rec, object_id, 0);
QV_PIN(qv_trace_rec, trace_id, 2);
QV_PIN(qv_trace_rec, counter, 4);
QV_PIN(qv_trace_rec, timestamp_ns, 8);
QV_PIN(qv_trace_rec, object_hash_lo, 16);
QV_PIN(qv_trace_rec, claim, 24);
QV_PIN(qv_trace_rec, confidence, 26);
QV_PIN(qv_trace_rec, source_type, 27);
QV_PIN(qv_trace_rec, route, 28);
QV_PIN(qv_trace_rec, path_len, 29);
QV_PIN(qv_trace_rec, path, 30);
QV_PIN(qv_trace_rec, reserved, 46);

QV_PIN_SIZE(qv_info, 48);
QV_PIN(qv_info, magic, 0);
QV_PIN(qv_info, abi_version, 4);
QV_PIN(qv_info, lane_size, 8);
QV_PIN(qv_info, ring_slots, 12);
QV_PIN(qv_info, qcmsg_size, 16);
QV_PIN(qv_info, off_control, 20);
QV_PIN(qv_info, off_objects, 24);
QV_PIN(qv_info, off_msg_rings, 28);
QV_PIN(qv_info, off_cell_state, 32);
QV_PIN(qv_info, off_trace, 36);
QV_PIN(qv_info, off_correction, 40);
QV_PIN(qv_info, off_accel, 44);

/* trace_count at 40 follows four u32 words at 24..39; reserved completes the final u32 pair so the
   size, 56, stays a multiple of 8. */
QV_PIN_SIZE(qv_stats, 56);
QV_PIN(qv_stats, submit_count, 0);
QV_PIN(qv_stats, fetch_count, 8);
QV_PIN(qv_stats, drop_count, 16);
QV_PIN(qv_stats, in_depth, 24);
QV_PIN(qv_stats, health, 28);
QV_PIN(qv_stats, registered_cells, 32);
QV_PIN(qv_stats, object_count, 36);
QV_PIN(qv_stats, trace_count, 40);
QV_PIN(qv_stats, result_depth, 48);
QV_PIN(qv_stats, reserved, 52);

/* The constants, as the lane's users know them */
QV_ABI_ASSERT(QV_LANE_MAGIC == 0x51564C4Eu, "magic");
QV_ABI_ASSERT(QV_ABI_VERSION == 2, "ABI version");
QV_ABI_ASSERT(QV_LANE_SIZE == 16777216, "lane size");
QV_ABI_ASSERT(QV_RING_SLOTS == 1024, "ring slots");
QV_ABI_ASSERT(QV_MAX_CELLS == 32768, "cell capacity");
QV_ABI_ASSERT(QV_MAX_OBJECTS == 131072, "object capacity");
QV_ABI_ASSERT(QV_TRACE_SLOTS == 65536, "trace slots");
/* These sizes are plain literals in the header, not sizeof, so they are checked here against the
   sizes the pins above proved. */
QV_ABI_ASSERT(QV_CONTROL_SIZE == 144 && QV_QCMSG_SIZE == 64 &&
	      QV_CELL_REC_SIZE == 32 && QV_OBJECT_REC_SIZE == 32 &&
	      QV_TRACE_REC_SIZE == 64 && QV_INFO_SIZE == 48 &&
	      QV_STATS_SIZE == 56, "record size constants");
QV_ABI_ASSERT(QV_OFF_OBJECTS == 0x010000 && QV_OFF_MSG_RINGS == 0x410000 &&
	      QV_OFF_IN_RING == 0x410000 && QV_OFF_OUT_RING == 0x420000 &&
	      QV_OFF_CELL_STATE == 0x610000 && QV_OFF_TRACE == 0x710000 &&
	      QV_OFF_CORRECTION == 0xB10000 && QV_OFF_ACCEL == 0xD10000,
	      "region offsets");

/* The regions tile the lane exactly */
QV_ABI_ASSERT(QV_OFF_ACCEL + QV_SZ_ACCEL == QV_LANE_SIZE, "lane tiling");
/* 131072 records of 32 bytes are 0x400000, so 0x10000 + 0x400000 reaches the ring region exactly,
   with no slack. */
QV_ABI_ASSERT(QV_OFF_OBJECTS + QV_MAX_OBJECTS * QV_OBJECT_REC_SIZE ==
	      QV_OFF_MSG_RINGS, "object table fits its region");
/* Only <= holds here: the out ring ends at 0x420000 + 1024 * 64 = 0x430000, leaving the rest of
   the region up to 0x610000 unused. */
QV_ABI_ASSERT(QV_OFF_OUT_RING + QV_RING_SLOTS * QV_QCMSG_SIZE <=
	      QV_OFF_CELL_STATE, "message rings fit their region");
QV_ABI_ASSERT(QV_OFF_CELL_STATE + QV_MAX_CELLS * QV_CELL_REC_SIZE ==
	      QV_OFF_TRACE, "cell table fits its region");
QV_ABI_ASSERT(QV_OFF_TRACE + QV_TRACE_SLOTS * QV_TRACE_REC_SIZE ==
	      QV_OFF_CORRECTION, "trace ring fits its region");

/* In the generic encoding, 0x80305101 is the read direction in the top bits, size 0x30 = 48 =
   sizeof(struct qv_info), type 'Q' = 0x51 and number 1; any change to a struct's size therefore
   changes its command value, and the driver's full-value match then answers -ENOTTY. */
QV_ABI_ASSERT(QV_IOC_GET_INFO == 0x80305101u, "QV_IOC_GET_INFO value");
QV_ABI_ASSERT(QV_IOC_SUBMIT == 0x40405102u, "QV_IOC_SUBMIT value");
QV_ABI_ASSERT(QV_IOC_FETCH == 0x80405103u, "QV_IOC_FETCH value");
/* _IO carries neither direction nor size, so only type and number remain. */
QV_ABI_ASSERT(QV_IOC_RESET == 0x00005104u, "QV_IOC_RESET value");
QV_ABI_ASSERT(QV_IOC_GET_STATS == 0x80385105u, "QV_IOC_GET_STATS value");
QV_ABI_ASSERT(QV_IOC_REGISTER_CELL == 0x40205106u,
	      "QV_IOC_REGISTER_CELL value");
QV_ABI_ASSERT(QV_IOC_CREATE_OBJECT == 0x40205107u,
	      "QV_IOC_CREATE_OBJECT value");
QV_ABI_ASSERT(QV_IOC_APPEND_TRACE == 0x40405108u,
	      "QV_IOC_APPEND_TRACE value");
QV_ABI_ASSERT(QV_IOC_EMIT_RESULT == 0x40405109u, "QV_IOC_EMIT_RESULT value");
QV_ABI_ASSERT(QV_IOC_FETCH_RESULT == 0x8040510Au,
	      "QV_IOC_FETCH_RESULT value");


int main(void)
{
	struct qcmsg m;
	__u32 sum;

	memset(&m, 0, sizeof(m));
	/* The driver's submit fills a zero version with QV_ABI_VERSION before checksumming, so this is
	   the message it checksums for an all-zero submit. */
	m.version = 2;
	sum = qv_checksum(&m);
	/* A mismatch means the seed, rotation, added constant or byte assembly of the words has
	   changed; the nonzero exit status fails the check. */
	if (sum != 0x2985AD9Eu) {
		printf("abi: checksum 0x%08X, expected 0x2985AD9E\n", (unsigned)sum);
		return 1;
	}
	return 0;
}
