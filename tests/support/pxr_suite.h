// The suite set-up of the tests that read Pixar files through the host:
// reports recorded instead of printed, the plug-ins loaded once, a scratch
// directory of the process's own named for the suite, and files put there.
#ifndef PXR_SUITE_H
#define PXR_SUITE_H

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kx_host.h"
#include "kx_test_hooks.h"
#include "pxr_fixture.h"
#include "test_files.h"

namespace pxrfix {

class HostSuite : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        ERR_set_quiet(1);
        ASSERT_GT(KX_init(), 0) << "no plug-in was loaded from " << KX_plugin_dir();
        const ::testing::TestSuite *suite = ::testing::UnitTest::GetInstance()->current_test_suite();
        dir_ = kxtest::process_scratch_dir(suite ? suite->name() : "pxr");
    }
    void SetUp() override { ERR_clear_reports(); }

    static std::string path(const std::string &name) { return (dir_ / name).string(); }
    // The file name in the scratch directory, holding bytes; its path.
    static std::string put(const std::string &name, const Bytes &bytes) {
        const std::string p = path(name);
        EXPECT_TRUE(write_file(p, bytes)) << p;
        return p;
    }
    static std::string put(const std::string &name, const Builder &b) { return put(name, b.finish()); }

    static inline std::filesystem::path dir_;
};

}  // namespace pxrfix

#endif
