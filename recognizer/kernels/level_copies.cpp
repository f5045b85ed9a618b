// Every loop left to the compiler's vectoriser once more, for one processor level: on x86-64 this
// file is compiled with the AVX2 options and with the AVX-512 options, ZT_VECTOR_COPY_AVX2 or
// ZT_VECTOR_COPY_AVX512 saying which. The kernels' own files hold the baseline copies and pick one
// at run time (vector_math.h).

#if !defined(ZT_VECTOR_LEVEL_COPIES) || \
    !(defined(ZT_VECTOR_COPY_AVX2) || defined(ZT_VECTOR_COPY_AVX512))
#error "compiled only as a level's copy of the vectorised loops"
#endif

#include "kernels/attention_loops.h"
#include "kernels/dense_loops.h"
#include "kernels/elementwise_loops.h"
#include "kernels/recurrent_loops.h"
#include "kernels/window_attention_loops.h"
