// Installer command lines of the upgrade and what it reads of the installer's runs.
#include <gtest/gtest.h>

#include "daemon/installer_commands.hpp"

namespace d = vt::daemon;
using V = std::vector<std::string>;

// Splitting knows no quoting: 'a b' becomes two arguments that keep their quote marks. Blank extra
// text adds no argument, not even an empty one.
TEST(InstallerCommands, ExtraArgumentsSplitAtWhiteSpace) {
  EXPECT_EQ(d::upgrade_command("/py", "--pre  --no-cache-dir"),
            (V{"/py", "-m", "pip", "install", "--upgrade", "vantrel-anpr", "--pre", "--no-cache-dir"}));
  EXPECT_EQ(d::upgrade_command("/py", " \t"), (V{"/py", "-m", "pip", "install", "--upgrade", "vantrel-anpr"}));
  EXPECT_EQ(d::upgrade_command("/py", "--index-url 'a b'"),
            (V{"/py", "-m", "pip", "install", "--upgrade", "vantrel-anpr", "--index-url", "'a", "b'"}));
  EXPECT_EQ(d::remove_cpu_runtime_command("/py"), (V{"/py", "-m", "pip", "uninstall", "onnxruntime", "-y"}));
  EXPECT_EQ(d::reinstall_command("/py", "onnxruntime-gpu"),
            (V{"/py", "-m", "pip", "install", "--force-reinstall", "onnxruntime-gpu"}));
}

// Names are compared in normal form, lower case with each run of dots, hyphens and underscores
// turned into one hyphen. The gpu package wins over directml whatever the list order, and the
// plain or training package gives no choice.
TEST(InstallerCommands, GpuRuntimeChoice) {
  EXPECT_EQ(d::gpu_runtime({"numpy", "onnxruntime", "ONNXRuntime_GPU"}), "onnxruntime-gpu");
  EXPECT_EQ(d::gpu_runtime({"onnxruntime-directml", "onnxruntime-gpu"}), "onnxruntime-gpu");
  EXPECT_EQ(d::gpu_runtime({"onnxruntime.directml"}), "onnxruntime-directml");
  EXPECT_EQ(d::gpu_runtime({"onnxruntime", "onnxruntime-training"}), std::nullopt);
  EXPECT_EQ(d::normal_distribution_name("Foo__Bar.-baz"), "foo-bar-baz");
}

// Trailing blank lines are dropped before counting, so seven lines followed by an empty one yield
// c to g. Text of white space alone yields an empty list.
TEST(InstallerCommands, LastLines) {
  EXPECT_EQ(d::last_lines("a\nb\nc\nd\ne\nf\ng\n\n", 5), (V{"c", "d", "e", "f", "g"}));
  EXPECT_EQ(d::last_lines("  only\r\n", 5), (V{"only"}));
  EXPECT_EQ(d::last_lines(" \n", 5), V{});
}
