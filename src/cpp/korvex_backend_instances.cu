// The one place where KorvexBackend is instantiated, for both primitive types. Its members are defined in the
// files included below, which are compiled here, as one unit, and nowhere else (src/CMakeLists.txt): an
// explicit instantiation instantiates every member whose definition it sees, so a new member needs no
// instantiation of its own. The members of one primitive type only are explicit specializations (declared in
// korvex_cuda.h), compiled as ordinary functions.
#include "korvex_cuda.cu"
#include "korvex_cuda_build.cu"
#include "korvex_cuda_distance.cu"
#include "korvex_cuda_dump.cu"
#include "korvex_cuda_exact.cu"
#include "korvex_cuda_facts.cu"
#include "korvex_cuda_factories.cu"
#include "korvex_cuda_frame.cu"
#include "korvex_cuda_query.cu"
#include "korvex_cuda_gradient.cu"
#include "korvex_cuda_vjp.cu"
#include "korvex_cuda_solver.cu"

template class KorvexBackend<Triangle>;
template class KorvexBackend<PointNormal>;

// Member templates are instantiated only for the element types named; tests run the first build stage alone.
template DeviceBuffer<std::uint64_t> KorvexBackend<Triangle>::sort_into_morton_order(const Triangle*);
template DeviceBuffer<std::uint64_t> KorvexBackend<PointNormal>::sort_into_morton_order(const Vec3*);
