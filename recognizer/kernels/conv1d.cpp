#include "kernels/conv1d.h"

#include <utility>

#include "kernels/context_impl.h"
#include "recognizer/recognizer.h"

namespace recognizer::kernels {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

dnnl::memory::dims dims_of(const Conv1dArgs& a) {
  return {a.in_channels,
          a.in_length,
          a.out_channels,
          a.kernel,
          a.stride,
          a.padding,
          a.src_layout == Layout::time_first ? 1 : 0};
}

dnnl::memory::desc src_desc(const Conv1dArgs& a) {
  return {{1, a.in_channels, a.in_length},
          dt::f32,
          a.src_layout == Layout::time_first ? tag::nwc : tag::ncw};
}

dnnl::memory::desc weights_desc(const Conv1dArgs& a) {
  return {{a.out_channels, a.in_channels, a.kernel}, dt::f32, tag::oiw};
}

dnnl::memory::desc bias_desc(const Conv1dArgs& a) {
  return {{a.out_channels}, dt::f32, tag::x};
}

dnnl::memory::desc dst_desc(const Conv1dArgs& a) {
  return {{1, a.out_channels, conv1d_out_length(a)}, dt::f32, tag::nwc};
}

// The primitive with the layouts it prefers (so the fast implementation is chosen), and the
// weights already in its layout.
ComputeContext::Impl::Convolution make_convolution(ComputeContext::Impl& impl,
                                                   const Conv1dArgs& a) {
  const auto any = [](const dnnl::memory::desc& d) {
#if DNNL_VERSION_MAJOR >= 3
    return dnnl::memory::desc(d.get_dims(), dt::f32, tag::any);
#else
    return dnnl::memory::desc(d.dims(), dt::f32, tag::any);
#endif
  };
  const dnnl::memory::dims strides = {a.stride};
  const dnnl::memory::dims padding = {a.padding};
#if DNNL_VERSION_MAJOR >= 3
  dnnl::convolution_forward::primitive_desc pd(impl.engine, dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct,
                                               any(src_desc(a)), any(weights_desc(a)), bias_desc(a),
                                               any(dst_desc(a)), strides, padding, padding);
#else
  dnnl::convolution_forward::desc desc(
      dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, any(src_desc(a)),
      any(weights_desc(a)), bias_desc(a), any(dst_desc(a)), strides, padding, padding);
  dnnl::convolution_forward::primitive_desc pd(desc, impl.engine);
#endif
  ComputeContext::Impl::Convolution conv;
  conv.primitive = dnnl::convolution_forward(pd);
  conv.src = pd.src_desc();
  conv.dst = pd.dst_desc();
  conv.weights = dnnl::memory(pd.weights_desc(), impl.engine);
  dnnl::memory plain(weights_desc(a), impl.engine, const_cast<float*>(a.weight));
  dnnl::reorder(plain, conv.weights).execute(impl.stream, plain, conv.weights);
  impl.stream.wait();
  return conv;
}

}  // namespace

int64_t conv1d_out_length(const Conv1dArgs& a) {
  return (a.in_length + 2 * a.padding - a.kernel) / a.stride + 1;
}

void conv1d(ComputeContext& context, const Conv1dArgs& a) {
  use_context_threads(context);
  auto& impl = context.impl();
  try {
    const auto key = std::make_pair(a.weight, dims_of(a));
    auto found = impl.convolutions.find(key);
    if (found == impl.convolutions.end())
      found = impl.convolutions.emplace(key, make_convolution(impl, a)).first;
    auto& conv = found->second;

    dnnl::memory src(src_desc(a), impl.engine, const_cast<float*>(a.src));
    dnnl::memory bias(bias_desc(a), impl.engine, const_cast<float*>(a.bias));
    dnnl::memory dst(dst_desc(a), impl.engine, a.dst);
    // The blocked copies exist only during the call: an encoder pass is rare next to decoding.
    dnnl::memory blocked_src(conv.src, impl.engine);
    dnnl::memory blocked_dst(conv.dst, impl.engine);
    dnnl::reorder(src, blocked_src).execute(impl.stream, src, blocked_src);
    conv.primitive.execute(impl.stream, {{DNNL_ARG_SRC, blocked_src},
                                         {DNNL_ARG_WEIGHTS, conv.weights},
                                         {DNNL_ARG_BIAS, bias},
                                         {DNNL_ARG_DST, blocked_dst}});
    dnnl::reorder(blocked_dst, dst).execute(impl.stream, blocked_dst, dst);
    impl.stream.wait();
  } catch (const dnnl::error& e) {
    throw RecognizerError(std::string("Не удалось выполнить свёртку (oneDNN): ") + e.what());
  }
}

}  // namespace recognizer::kernels
