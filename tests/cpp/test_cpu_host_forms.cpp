// The CPU build's choice of forms: the values an environment variable may take and the refusal of any other,
// and the selected tables, which are the native or the kernel ones as the variables say, the same on every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "forms.h"

namespace {

constexpr const char* kVariable = "KORVEX_TEST_FORM_SELECTION";

struct Setting {
  const char* value;  // nullptr: unset
  bool native;
};

TEST(CpuHostForms, AcceptedValuesSelectNativeOrKernels) {
  const Setting settings[] = {{nullptr, true}, {"", true}, {"native", true}, {"kernels", false}};
  for (Setting const& setting : settings) {
    if (setting.value == nullptr) {
      unsetenv(kVariable);
    } else {
      setenv(kVariable, setting.value, 1);
    }
    EXPECT_EQ(korvex::environment_selects_native(kVariable), setting.native)
        << (setting.value == nullptr ? "unset" : setting.value);
  }
  unsetenv(kVariable);
}

TEST(CpuHostForms, OtherValuesAreRefusedNamingTheVariable) {
  for (const char* value : {"kernel", "Native", " native", "cuda", "native,kernels"}) {
    setenv(kVariable, value, 1);
    try {
      korvex::environment_selects_native(kVariable);
      ADD_FAILURE() << "accepted '" << value << "'";
    } catch (std::runtime_error const& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string(kVariable) + " must be 'native' or 'kernels', not '" + value + "'.");
    }
  }
  unsetenv(kVariable);
}

TEST(CpuHostForms, SelectedTablesFollowTheVariablesOncePerProcess) {
  korvex::QueryForms const& queries = korvex::selected_query_forms();
  korvex::BuildForms const& build = korvex::selected_build_forms();
  EXPECT_EQ(&queries, korvex::environment_selects_native("KORVEX_QUERY_ENGINE") ? &korvex::native_query_forms()
                                                                                : &korvex::kernel_query_forms());
  EXPECT_EQ(&build, korvex::environment_selects_native("KORVEX_BUILD_STAGES") ? &korvex::native_build_forms()
                                                                              : &korvex::kernel_build_forms());
  EXPECT_EQ(&korvex::selected_query_forms(), &queries);
  EXPECT_EQ(&korvex::selected_build_forms(), &build);
  // Only the native exact queries read empty cells, and only the kernel's warps want Morton order.
  EXPECT_NE(korvex::native_query_forms().prepare_exact, nullptr);
  EXPECT_EQ(korvex::kernel_query_forms().prepare_exact, nullptr);
  EXPECT_FALSE(korvex::native_query_forms().exact_in_morton_order);
  EXPECT_TRUE(korvex::kernel_query_forms().exact_in_morton_order);
}

}  // namespace
