# The two builds of one source.
#   cpu:  .cu files are C++20 for g++; the CPU device (src/cpu_device) stands in
#         for the CUDA runtime and GPU; Thrust runs on its OpenMP system.
#   cuda: .cu files go to nvcc for every target architecture.
# korvex_device is the interface target every device-code target links.

find_path(KORVEX_CCCL_DIR thrust/version.h
  HINTS ${CUDAToolkit_ROOT} ENV CUDA_PATH
  PATHS /usr/local/cuda/include/cccl /usr/local/cuda/include
  DOC "Directory holding the CCCL headers (thrust/, cub/, cuda/)")

# Report paths of __FILE__ relative to the source tree.
set(KORVEX_FILE_PREFIX_MAP "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
set(KORVEX_HOST_WARNINGS -Wall -Wextra)
if(KORVEX_WERROR)
  list(APPEND KORVEX_HOST_WARNINGS -Werror)
endif()

add_library(korvex_device INTERFACE)

if(KORVEX_DEVICE STREQUAL "cpu")
  find_package(OpenMP REQUIRED)
  find_package(Threads REQUIRED)
  if(NOT KORVEX_CCCL_DIR)
    execute_process(COMMAND python3 -c "import cuda.cccl, os; print(os.path.dirname(cuda.cccl.__file__) + '/headers/include')"
                    OUTPUT_VARIABLE KORVEX_CCCL_DIR OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT EXISTS "${KORVEX_CCCL_DIR}/thrust/version.h")
    message(FATAL_ERROR "CCCL headers not found: install the CUDA toolkit or `pip install nvidia-cuda-cccl`")
  endif()
  target_compile_definitions(korvex_device INTERFACE
    KORVEX_DEVICE_CPU=1
    THRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_OMP
    # Our binary16/bfloat16 types are the CPU device's own; keep libcu++ out of them.
    CCCL_DISABLE_FP16_SUPPORT CCCL_DISABLE_BF16_SUPPORT)
  # The CPU device's headers come before the toolkit's (which may sit in /usr/local/include).
  target_include_directories(korvex_device BEFORE INTERFACE ${CMAKE_SOURCE_DIR}/src/cpu_device/include)
  target_include_directories(korvex_device SYSTEM INTERFACE ${KORVEX_CCCL_DIR})
  target_compile_options(korvex_device INTERFACE
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off ${KORVEX_FILE_PREFIX_MAP}>)
  target_link_libraries(korvex_device INTERFACE korvex_cpu_device OpenMP::OpenMP_CXX Threads::Threads)
  # On x86-64, fmaf (written wherever the kernels mean a fused operation) is a library call unless the
  # compiler may use the FMA instructions; with them brute_force runs about 1.8x faster. They are used when
  # the building machine has them, and the CPU device then refuses to start on a processor without.
  set(KORVEX_CPU_USES_FMA OFF)
  if(KORVEX_CPU_FMA AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    include(CheckCXXSourceRuns)
    check_cxx_source_runs("int main() { __builtin_cpu_init(); return __builtin_cpu_supports(\"fma\") ? 0 : 1; }"
                          KORVEX_BUILDING_MACHINE_HAS_FMA)
    if(KORVEX_BUILDING_MACHINE_HAS_FMA)
      set(KORVEX_CPU_USES_FMA ON)
      target_compile_options(korvex_device INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-mfma>)
    endif()
  endif()
  if(KORVEX_SANITIZE)
    add_compile_options(-fsanitize=${KORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${KORVEX_SANITIZE})
    # Instrumented code makes GCC 12 see uninitialised values inside libstdc++ (std::regex, std::function).
    add_compile_options(-Wno-maybe-uninitialized)
    if(KORVEX_SANITIZE MATCHES "undefined")
      # Thrust dispatches on execution-policy tags through null pointers to empty types (thrust/detail/reference.h);
      # AddressSanitizer still catches real null dereferences.
      add_compile_options(-fno-sanitize=null)
    endif()
  endif()
  # Device code in .cu files is ordinary C++ here.
  function(korvex_device_sources)
    set_source_files_properties(${ARGN} PROPERTIES LANGUAGE CXX)
  endfunction()
elseif(KORVEX_DEVICE STREQUAL "cuda")
  # Binary code for each target, PTX for the newest, so later GPUs can JIT it.
  if(NOT DEFINED CMAKE_CUDA_ARCHITECTURES)
    set(CMAKE_CUDA_ARCHITECTURES "75-real;80-real;86-real;89-real;90-real;120-real;121")
  endif()
  enable_language(CUDA)
  # CMake 3.25 does not know nvcc 13's C++20 dialect flag; tell it.
  set(CMAKE_CUDA20_STANDARD_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA20_EXTENSION_COMPILE_OPTION "-std=c++20")
  set(CMAKE_CUDA_STANDARD 20)
  set(CMAKE_CUDA_STANDARD_REQUIRED ON)
  find_package(CUDAToolkit REQUIRED)
  target_link_libraries(korvex_device INTERFACE CUDA::cudart)
  # Host C++ files that include Thrust find the toolkit's CCCL headers too (nvcc finds them by itself).
  if(KORVEX_CCCL_DIR)
    target_include_directories(korvex_device SYSTEM INTERFACE $<$<COMPILE_LANGUAGE:CXX>:${KORVEX_CCCL_DIR}>)
  endif()
  target_compile_options(korvex_device INTERFACE
    $<$<COMPILE_LANGUAGE:CUDA>:-fmad=false -ftz=true -prec-sqrt=false -prec-div=false --expt-relaxed-constexpr -Xcompiler=-ffp-contract=off>
    $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off ${KORVEX_FILE_PREFIX_MAP}>)
  function(korvex_device_sources)
  endfunction()
else()
  message(FATAL_ERROR "KORVEX_DEVICE must be cpu or cuda, not '${KORVEX_DEVICE}'")
endif()
