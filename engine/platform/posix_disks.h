#pragma once
// Which physical disks lie behind a file, a folder or a block device on
// Linux, found by walking the kernel's sysfs tree. A disk is named by the
// device number of its whole-disk node, as major << 20 | minor.
//
// The sysfs root is a parameter so that the walk can be run on small trees
// built for the purpose; the engine passes "/sys".
#include <cstdint>

#include "engine/platform.h"

// The sysfs root the platform door walks: "/sys", or a tree a test built.
extern const char* sysfsroot;

// Each fills disks[0 .. *count) and returns 1, or returns 0 when the disks
// cannot be established (an anonymous file system other than btrfs, a
// virtual device with nothing under it, a step of the walk that cannot be
// followed, or more than DISKS_MAX entries). A disk reached twice is listed
// twice.
int device_disks(const char* sysfs, uint32_t major, uint32_t minor, uint32_t* disks, int* count);
// The device a path lives on (a block device node: the device it names).
int path_disks(const char* sysfs, const char* path, uint32_t* disks, int* count);
// The same for an open descriptor, so that what is examined is what was opened.
int descriptor_disks(const char* sysfs, int fd, uint32_t* disks, int* count);
// The member devices of the btrfs file system with this id (as the kernel
// names its folder under fs/btrfs).
int btrfs_disks(const char* sysfs, const char* fsid, uint32_t* disks, int* count);
