// SPDX-License-Identifier: GPL-2.0
// Client library of the qorvane lane: see qvlane.h.
#include "qvlane.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

// fd is set by qvlane_open and base by qvlane_map. qvlane_close checks each, so a handle that was
// opened but never mapped can still be closed.
struct qvlane {
	int fd = -1;
	unsigned char *base = nullptr;   // the mapping, QV_LANE_SIZE bytes
};

namespace {

// A null handle gives -EBADF without a system call. Otherwise the result is 0 or the negated
// errno, the same convention as the driver. const_cast only lets const records be passed to ioctl.
int do_ioctl(qvlane *lane, unsigned long cmd, const void *arg)
{
	if (!lane)
		return -EBADF;
	if (ioctl(lane->fd, cmd, const_cast<void *>(arg)) == 0)
		return 0;
	return -errno;
}

// Copy a record out of the mapping. The lane is shared memory that other
// processes write without a lock; a plain byte copy is all we can promise.
void copy_out(void *dst, const unsigned char *src, size_t len)
{
	std::memcpy(dst, src, len);
}

// Reads through a volatile pointer, so each call fetches the shared word afresh. The returned copy
// is the one value that is then clamped, compared and used.
template <typename T>
T load(const volatile T *p)
{
	return *p;
}

}  // namespace

extern "C" {

// *out is cleared first, so any failure leaves the caller no stale handle. If the handle cannot be
// allocated, the descriptor just opened is closed before -ENOMEM is returned.
int qvlane_open(const char *path, qvlane **out)
{
	if (!out)
		return -EINVAL;
	*out = nullptr;
	int fd = ::open(path ? path : QVLANE_DEFAULT_DEV, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	auto *lane = new (std::nothrow) qvlane;
	if (!lane) {
		::close(fd);
		return -ENOMEM;
	}
	lane->fd = fd;
	*out = lane;
	return 0;
}

void qvlane_close(qvlane *lane)
{
	if (!lane)
		return;
	if (lane->base)
		::munmap(lane->base, QV_LANE_SIZE);
	if (lane->fd >= 0)
		::close(lane->fd);
	delete lane;
}

int qvlane_fd(const qvlane *lane)
{
	return lane ? lane->fd : -1;
}

int qvlane_map(qvlane *lane)
{
	if (!lane)
		return -EBADF;
	// A second call returns 0 without mapping again, so the one mapping stays the one qvlane_close
	// unmaps.
	if (lane->base)
		return 0;
	// MAP_SHARED at offset 0: stores through base reach the same lane that other processes map.
	void *p = ::mmap(nullptr, QV_LANE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
			 lane->fd, 0);
	if (p == MAP_FAILED)
		return -errno;
	lane->base = static_cast<unsigned char *>(p);
	return 0;
}

volatile void *qvlane_base(const qvlane *lane)
{
	return lane ? lane->base : nullptr;
}

volatile struct qv_control *qvlane_control(const qvlane *lane)
{
	return lane && lane->base ? reinterpret_cast<qv_control *>(lane->base) : nullptr;
}

int qvlane_get_info(qvlane *lane, struct qv_info *info)
{
	return do_ioctl(lane, QV_IOC_GET_INFO, info);
}

int qvlane_submit(qvlane *lane, const struct qcmsg *msg)
{
	return do_ioctl(lane, QV_IOC_SUBMIT, msg);
}

int qvlane_fetch(qvlane *lane, struct qcmsg *msg)
{
	return do_ioctl(lane, QV_IOC_FETCH, msg);
}

int qvlane_reset(qvlane *lane)
{
	return do_ioctl(lane, QV_IOC_RESET, nullptr);
}

int qvlane_get_stats(qvlane *lane, struct qv_stats *stats)
{
	return do_ioctl(lane, QV_IOC_GET_STATS, stats);
}

int qvlane_register_cell(qvlane *lane, const struct qv_cell_rec *cell)
{
	return do_ioctl(lane, QV_IOC_REGISTER_CELL, cell);
}

int qvlane_create_object(qvlane *lane, const struct qv_object_rec *obj)
{
	return do_ioctl(lane, QV_IOC_CREATE_OBJECT, obj);
}

int qvlane_append_trace(qvlane *lane, const struct qv_trace_rec *rec)
{
	return do_ioctl(lane, QV_IOC_APPEND_TRACE, rec);
}

int qvlane_emit_result(qvlane *lane, const struct qcmsg *msg)
{
	return do_ioctl(lane, QV_IOC_EMIT_RESULT, msg);
}

int qvlane_fetch_result(qvlane *lane, struct qcmsg *msg)
{
	return do_ioctl(lane, QV_IOC_FETCH_RESULT, msg);
}

int qvlane_wait(qvlane *lane, int timeout_ms)
{
	if (!lane)
		return -EBADF;
	pollfd p{};
	p.fd = lane->fd;
	p.events = POLLIN;
	int r = ::poll(&p, 1, timeout_ms);
	if (r < 0)
		return -errno;
	if (r == 0)
		return 0;
	// POLLERR or POLLNVAL become -EIO. Events without POLLIN, such as POLLHUP alone, give 0, the
	// same as a time-out.
	if (p.revents & (POLLERR | POLLNVAL))
		return -EIO;
	return (p.revents & POLLIN) ? 1 : 0;
}

int qvlane_read_control(const qvlane *lane, struct qv_control *out)
{
	if (!lane || !lane->base)
		return -ENXIO;
	copy_out(out, lane->base + QV_OFF_CONTROL, sizeof(*out));
	return 0;
}

int qvlane_cell_at(const qvlane *lane, uint32_t index, struct qv_cell_rec *out)
{
	volatile qv_control *c = qvlane_control(lane);
	if (!c)
		return -ENXIO;
	// The count is loaded once and clamped to the table size. A corrupt value such as 0xFFFFFFFF
	// becomes QV_MAX_CELLS, and index QV_MAX_CELLS then gets -ERANGE.
	uint32_t n = load(&c->registered_cells);
	if (n > QV_MAX_CELLS)
		n = QV_MAX_CELLS;
	if (index >= n)
		return -ERANGE;
	// size_t{} widens the record size, so the offset product is computed in size_t rather than in
	// 32 bits.
	copy_out(out, lane->base + QV_OFF_CELL_STATE + size_t{QV_CELL_REC_SIZE} * index,
		 sizeof(*out));
	return 0;
}

int qvlane_object_at(const qvlane *lane, uint32_t index, struct qv_object_rec *out)
{
	volatile qv_control *c = qvlane_control(lane);
	if (!c)
		return -ENXIO;
	uint32_t n = load(&c->object_count);
	if (n > QV_MAX_OBJECTS)
		n = QV_MAX_OBJECTS;
	if (index >= n)
		return -ERANGE;
	copy_out(out, lane->base + QV_OFF_OBJECTS + size_t{QV_OBJECT_REC_SIZE} * index,
		 sizeof(*out));
	return 0;
}

int qvlane_trace_newest(const qvlane *lane, struct qv_trace_rec *out, uint32_t max)
{
	volatile qv_control *c = qvlane_control(lane);
	if (!c)
		return -ENXIO;
	uint64_t count = load(&c->trace_count);
	// The tail is masked and the count capped at the slot count. out must have room for max
	// records; max 0 copies nothing and returns 0.
	uint32_t tail = load(&c->trace_tail) & QV_TRACE_MASK;
	uint64_t valid = count < QV_TRACE_SLOTS ? count : QV_TRACE_SLOTS;
	uint32_t n = valid < max ? static_cast<uint32_t>(valid) : max;
	// The newest record is at tail-1; the n newest start n slots back.
	uint32_t first = (tail - n) & QV_TRACE_MASK;
	for (uint32_t i = 0; i < n; i++) {
		uint32_t slot = (first + i) & QV_TRACE_MASK;
		copy_out(&out[i], lane->base + QV_OFF_TRACE + size_t{QV_TRACE_REC_SIZE} * slot,
			 sizeof(out[i]));
	}
	return static_cast<int>(n);
}

uint32_t qvlane_ring_depth(uint32_t head, uint32_t tail)
{
	// Unsigned wrap plus the mask handles a tail that has passed the end: head 1020 and tail 3
	// give 7.
	return (tail - head) & QV_RING_MASK;
}

int qvlane_checksum_ok(const struct qcmsg *msg)
{
	return qv_checksum(msg) == msg->checksum;
}

const char *qvlane_errname(int result)
{
	// Negating the result lets 0 and each errno share one switch; any value not listed, positive
	// ones included, gives "error".
	switch (-result) {
	case 0: return "OK";
	case EFAULT: return "EFAULT";
	case ENOSPC: return "ENOSPC";
	case EAGAIN: return "EAGAIN";
	case ENOTTY: return "ENOTTY";
	case EINVAL: return "EINVAL";
	case ENOMEM: return "ENOMEM";
	case ENOENT: return "ENOENT";
	case EACCES: return "EACCES";
	case ENXIO: return "ENXIO";
	case ENODEV: return "ENODEV";
	case ERANGE: return "ERANGE";
	case EBADF: return "EBADF";
	case EINTR: return "EINTR";
	case EIO: return "EIO";
	default: return "error";
	}
}

}  // extern "C"
