/* SPDX-License-Identifier: GPL-2.0 WITH Linux-syscall-note */
/*
 * qorvane_uapi.h - shared ABI of the qorvane lane device (/dev/qorvane)
 *
 * The lane is one 16 MiB block of kernel memory that user space maps from
 * /dev/qorvane. This header describes its layout, the control block at its
 * start, the fixed-size records stored in its regions, the records returned
 * by ioctl commands, the ioctl numbers and the message checksum.
 *
 * All values are in the machine's native (little-endian) byte order. Every
 * record lies at natural alignment without hidden padding and its size is a
 * multiple of 8, so 32-bit and 64-bit processes share one layout; the
 * sizes and offsets are pinned in lane/ktest/abi_check.c.
 *
 * Plain uapi C90: kernel types only, no libc header, no C11.
 */
#ifndef _UAPI_QORVANE_UAPI_H
#define _UAPI_QORVANE_UAPI_H

#include <linux/types.h>
#include <linux/ioctl.h>

/* Constants */
#define QV_LANE_MAGIC		0x51564C4Eu	/* "QVLN"; bytes 4E 4C 56 51 */
#define QV_ABI_VERSION		2u
#define QV_LANE_SIZE		0x1000000u	/* 16 MiB */
#define QV_RING_SLOTS		1024u
#define QV_MAX_CELLS		32768u
#define QV_MAX_OBJECTS		131072u
#define QV_TRACE_SLOTS		65536u

#define QV_RING_MASK		(QV_RING_SLOTS - 1)
#define QV_TRACE_MASK		(QV_TRACE_SLOTS - 1)

/* Lane layout: byte offsets and sizes of the regions (64 KiB aligned) */
#define QV_OFF_CONTROL		0x000000u
#define QV_SZ_CONTROL		0x010000u
#define QV_OFF_OBJECTS		0x010000u
#define QV_SZ_OBJECTS		0x400000u
#define QV_OFF_MSG_RINGS	0x410000u
#define QV_SZ_MSG_RINGS		0x200000u
#define QV_OFF_IN_RING		0x410000u
#define QV_OFF_OUT_RING		0x420000u
#define QV_OFF_CELL_STATE	0x610000u
#define QV_SZ_CELL_STATE	0x100000u
#define QV_OFF_TRACE		0x710000u
#define QV_SZ_TRACE		0x400000u
#define QV_OFF_CORRECTION	0xB10000u
#define QV_SZ_CORRECTION	0x200000u
#define QV_OFF_ACCEL		0xD10000u
#define QV_SZ_ACCEL		0x2F0000u

/* Record sizes */
#define QV_CONTROL_SIZE		144u
#define QV_QCMSG_SIZE		64u
#define QV_CELL_REC_SIZE	32u
#define QV_OBJECT_REC_SIZE	32u
#define QV_TRACE_REC_SIZE	64u
#define QV_INFO_SIZE		48u
#define QV_STATS_SIZE		56u

#define QV_CELL_NAME_LEN	24
#define QV_TRACE_PATH_LEN	16
#define QV_TRACE_RESERVED_LEN	18

/* Message checksum parameters */
#define QV_CSUM_SEED		0x9E3779B9u
#define QV_CSUM_ADD		0x165667B1u
#define QV_CSUM_ROT		7
#define QV_CSUM_WORDS		15	/* bytes 0..59; checksum at 60 */

/* Control block, at lane offset 0 */
struct qv_control {
	__u32 magic;
	__u32 abi_version;
	__u32 lane_size;
	__u32 ring_slots;
	__u32 off_control;
	__u32 sz_control;
	__u32 off_objects;
	__u32 sz_objects;
	__u32 off_msg_rings;
	__u32 sz_msg_rings;
	__u32 off_cell_state;
	__u32 sz_cell_state;
	__u32 off_trace;
	__u32 sz_trace;
	__u32 off_correction;
	__u32 sz_correction;
	__u32 off_accel;
	__u32 sz_accel;
	__u32 in_head;
	__u32 in_tail;
	__u32 out_head;
	__u32 out_tail;
	__u64 submit_count;
	__u64 fetch_count;
	__u64 drop_count;
	__u32 health;
	__u32 registered_cells;
	__u64 boot_ns;
	__u32 object_count;
	__u32 trace_tail;
	__u64 trace_count;
};

/* Meaning message: slot of both message rings */
struct qcmsg {
	__u16 version;
	__u16 source_cell;
	__u16 target_cell;
	__u16 object_id;
	__u32 counter;
	__u32 reserved0;
	__u64 object_hash_lo;
	__u64 object_hash_hi;
	__u16 claim;
	__u8  confidence;
	__u8  source_type;
	__u8  route;
	__u8  flags;
	__u16 trace_id;
	__u32 payload_offset;
	__u32 payload_size;
	__u32 provenance_mask;
	__u32 cost_hint;
	__u32 latency_budget_us;
	__u32 checksum;
};

/* Cell table record */
struct qv_cell_rec {
	__u16 cell_id;
	__u16 cell_type;
	__u32 flags;
	char  name[QV_CELL_NAME_LEN];
};

/* Object table record */
struct qv_object_rec {
	__u16 object_id;
	__u16 flags;
	__u32 size;
	__u64 hash_lo;
	__u64 hash_hi;
	__u32 created_counter;
	__u32 reserved;
};

/* Trace ring record */
struct qv_trace_rec {
	__u16 object_id;
	__u16 trace_id;
	__u32 counter;
	__u64 timestamp_ns;
	__u64 object_hash_lo;
	__u16 claim;
	__u8  confidence;
	__u8  source_type;
	__u8  route;
	__u8  path_len;
	__u8  path[QV_TRACE_PATH_LEN];
	__u8  reserved[QV_TRACE_RESERVED_LEN];
};

/* Returned by QV_IOC_GET_INFO: constants of this header */
struct qv_info {
	__u32 magic;
	__u32 abi_version;
	__u32 lane_size;
	__u32 ring_slots;
	__u32 qcmsg_size;
	__u32 off_control;
	__u32 off_objects;
	__u32 off_msg_rings;
	__u32 off_cell_state;
	__u32 off_trace;
	__u32 off_correction;
	__u32 off_accel;
};

/* Returned by QV_IOC_GET_STATS: one consistent snapshot of the counters */
struct qv_stats {
	__u64 submit_count;
	__u64 fetch_count;
	__u64 drop_count;
	__u32 in_depth;
	__u32 health;
	__u32 registered_cells;
	__u32 object_count;
	__u64 trace_count;
	__u32 result_depth;
	__u32 reserved;
};

/* ioctl commands */
#define QV_IOC_TYPE		'Q'
#define QV_IOC_GET_INFO		_IOR(QV_IOC_TYPE, 1, struct qv_info)
#define QV_IOC_SUBMIT		_IOW(QV_IOC_TYPE, 2, struct qcmsg)
#define QV_IOC_FETCH		_IOR(QV_IOC_TYPE, 3, struct qcmsg)
#define QV_IOC_RESET		_IO(QV_IOC_TYPE, 4)
#define QV_IOC_GET_STATS	_IOR(QV_IOC_TYPE, 5, struct qv_stats)
#define QV_IOC_REGISTER_CELL	_IOW(QV_IOC_TYPE, 6, struct qv_cell_rec)
#define QV_IOC_CREATE_OBJECT	_IOW(QV_IOC_TYPE, 7, struct qv_object_rec)
#define QV_IOC_APPEND_TRACE	_IOW(QV_IOC_TYPE, 8, struct qv_trace_rec)
#define QV_IOC_EMIT_RESULT	_IOW(QV_IOC_TYPE, 9, struct qcmsg)
#define QV_IOC_FETCH_RESULT	_IOR(QV_IOC_TYPE, 10, struct qcmsg)

/*
 * Message checksum over bytes 0..59 of a qcmsg: fifteen native (little-
 * endian) 32-bit words folded as s = rotl32(s ^ w, 7) + 0x165667B1, starting
 * from 0x9E3779B9. Bytes 60..63 (the checksum itself) do not take part.
 * Words are assembled from bytes, so any alignment of msg is fine.
 */
static __inline__ __u32 qv_checksum(const void *msg)
{
	const __u8 *p = (const __u8 *)msg;
	__u32 s = QV_CSUM_SEED;
	int i;

	for (i = 0; i < QV_CSUM_WORDS; i++, p += 4) {
		__u32 w = (__u32)p[0] | ((__u32)p[1] << 8) |
			  ((__u32)p[2] << 16) | ((__u32)p[3] << 24);

		s ^= w;
		s = (s << QV_CSUM_ROT) | (s >> (32 - QV_CSUM_ROT));
		s += QV_CSUM_ADD;
	}
	return s;
}

#endif /* _UAPI_QORVANE_UAPI_H */
