#pragma once
// The subset of CUB that the CPU device provides: BlockScan and WarpReduce.
#include <cub/block/block_scan.cuh>
#include <cub/thread/thread_operators.cuh>
#include <cub/warp/warp_reduce.cuh>
