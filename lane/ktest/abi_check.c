/*
 * The ABI header must build on its own, in strict C11 and C++20 (the
 * layout and ioctl values are pinned by its static assertions), and give
 * the known checksum of the all-zero version-2 message.
 */
#include "qorvane_uapi.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
	struct qcmsg m;
	__u32 sum;

	memset(&m, 0, sizeof(m));
	m.version = 2;
	sum = qv_checksum(&m);
	if (sum != 0x2985AD9Eu) {
		printf("abi: checksum 0x%08X, expected 0x2985AD9E\n", (unsigned)sum);
		return 1;
	}
	return 0;
}
