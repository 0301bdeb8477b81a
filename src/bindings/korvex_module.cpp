// The Python module korvex_module.
#include <nanobind/nanobind.h>

NB_MODULE(korvex_module, m) {
  m.doc() = "Generalized winding numbers of triangle soups, indexed meshes and oriented point clouds";
}
