#pragma once
// Small sysfs trees laid out the way the Linux kernel lays them out: a
// folder per block device with its "dev" file, partitions inside their
// disk's folder, "slaves/" links for stacked devices, and the
// /sys/dev/block/MAJ:MIN links that lead to each.
#ifdef __linux__
#include <filesystem>
#include <fstream>
#include <string>

struct SysfsTree {
  std::filesystem::path root;

  void attr(const std::string& rel, const std::string& value) {
    std::filesystem::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << value << "\n";
  }
  void device(const std::string& rel, uint32_t major, uint32_t minor) {
    std::string dev = std::to_string(major) + ":" + std::to_string(minor);
    attr(rel + "/dev", dev);
    std::filesystem::create_directories(root / rel / "slaves");
    std::filesystem::create_directories(root / "dev/block");
    std::filesystem::create_directory_symlink(std::filesystem::path("../..") / rel, root / "dev/block" / dev);
  }
  void partition(const std::string& rel, uint32_t major, uint32_t minor, int number) {
    device(rel, major, minor);
    attr(rel + "/partition", std::to_string(number));
  }
  void slave(const std::string& rel, const std::string& target) {
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(root / target, root / rel / "slaves"),
        root / rel / "slaves" / std::filesystem::path(target).filename());
  }
};
#endif
