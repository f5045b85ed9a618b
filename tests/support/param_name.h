#pragma once
// Names value-parameterised cases after their parameter's `name` field, so that test listings and
// CTest show what each case checks instead of the parameter's bytes.

#include <string>

#include <gtest/gtest.h>

namespace zt::test {

struct NameOfCase {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string(info.param.name);
  }
};

}  // namespace zt::test
