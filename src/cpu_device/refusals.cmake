# Headers of CUB and of the CUDA toolkit that the CPU device does not provide. Each one gets a stand-in that
# stops the build with a message naming the CPU device, searched after the CPU device's own headers and before
# the CCCL and toolkit directories, so that such an include never pulls in the real header (whose errors, deep
# inside it, would not say why).
set(CPU_DEVICE_PROVIDED_DIR ${CMAKE_CURRENT_SOURCE_DIR}/include)
set(CPU_DEVICE_REFUSALS_DIR ${CMAKE_CURRENT_BINARY_DIR}/refusals)

find_path(KORVEX_CUDA_TOOLKIT_HEADERS cuda_runtime_api.h
  HINTS ENV CUDA_PATH PATH_SUFFIXES include PATHS /usr/local/cuda/include NO_DEFAULT_PATH
  DOC "Directory of the CUDA toolkit's headers, whose names the CPU device build refuses")

# Writes a refusing stand-in for every header of `base` matched by the globbing expressions after the mode
# (GLOB or GLOB_RECURSE) that the CPU device does not provide.
function(cpu_device_refuse_headers base mode)
  file(${mode} headers RELATIVE ${base} LIST_DIRECTORIES false ${ARGN})
  foreach(header ${headers})
    if(NOT EXISTS ${CPU_DEVICE_PROVIDED_DIR}/${header})
      file(CONFIGURE OUTPUT ${CPU_DEVICE_REFUSALS_DIR}/${header} CONTENT
        "#error \"<${header}> is not provided by the korvex CPU device (src/cpu_device/include)\"\n")
    endif()
  endforeach()
endfunction()

cpu_device_refuse_headers(${KORVEX_CCCL_DIR} GLOB_RECURSE ${KORVEX_CCCL_DIR}/cub/*)
if(KORVEX_CUDA_TOOLKIT_HEADERS)
  set(toolkit ${KORVEX_CUDA_TOOLKIT_HEADERS})
  cpu_device_refuse_headers(${toolkit} GLOB ${toolkit}/*.h ${toolkit}/*.hpp)
  cpu_device_refuse_headers(${toolkit} GLOB_RECURSE ${toolkit}/cooperative_groups/* ${toolkit}/crt/*)
endif()
