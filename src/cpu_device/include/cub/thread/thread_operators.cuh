#pragma once
// CUB's binary functors, as CUB defines them: Max keeps the first operand
// unless the second is greater, Min unless the second is smaller.
#include <type_traits>

namespace cub {

struct Sum {
  template <class T, class U>
  constexpr std::common_type_t<T, U> operator()(const T& a, const U& b) const {
    return a + b;
  }
};

struct Max {
  template <class T, class U>
  constexpr std::common_type_t<T, U> operator()(const T& a, const U& b) const {
    return b > a ? b : a;
  }
};

struct Min {
  template <class T, class U>
  constexpr std::common_type_t<T, U> operator()(const T& a, const U& b) const {
    return b < a ? b : a;
  }
};

}  // namespace cub
