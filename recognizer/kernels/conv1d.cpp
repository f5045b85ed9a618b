#include "kernels/conv1d.h"

#include <algorithm>
#include <utility>
#include <vector>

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

// Output channels per block: blocks run on the pool's threads at once, each primitive alone. A
// fixed size keeps the sums the same whatever the thread count; the channels of one block stay
// whole vector registers.
constexpr int64_t kBlockChannels = 64;

dnnl::memory::desc weights_desc(const Conv1dArgs& a, int64_t channels) {
  return {{channels, a.in_channels, a.kernel}, dt::f32, tag::oiw};
}

dnnl::memory::desc bias_desc(int64_t channels) {
  return {{channels}, dt::f32, tag::x};
}

// The channels [first, first + channels) of the [time][channels] result.
dnnl::memory::desc dst_desc(const Conv1dArgs& a, int64_t channels) {
  const int64_t length = conv1d_out_length(a);
  return {{1, channels, length},
          dt::f32,
          dnnl::memory::dims{length * a.out_channels, 1, a.out_channels}};
}

// The primitive of one block with the layouts it prefers (so the fast implementation is chosen),
// and its weights already in its layout.
ComputeContext::Impl::Convolution make_block(ComputeContext::Impl& impl, const Conv1dArgs& a,
                                             int64_t first, int64_t channels) {
  const auto any = [](const dnnl::memory::desc& d) {
#if DNNL_VERSION_MAJOR >= 3
    return dnnl::memory::desc(d.get_dims(), dt::f32, tag::any);
#else
    return dnnl::memory::desc(d.dims(), dt::f32, tag::any);
#endif
  };
  const dnnl::memory::dims strides = {a.stride};
  const dnnl::memory::dims padding = {a.padding};
  dnnl::primitive_attr attr;
  attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
#if DNNL_VERSION_MAJOR >= 3
  dnnl::convolution_forward::primitive_desc pd(
      impl.engine, dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
      any(src_desc(a)), any(weights_desc(a, channels)), bias_desc(channels),
      any(dst_desc(a, channels)), strides, padding, padding, attr);
#else
  dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                       dnnl::algorithm::convolution_direct, any(src_desc(a)),
                                       any(weights_desc(a, channels)), bias_desc(channels),
                                       any(dst_desc(a, channels)), strides, padding, padding);
  dnnl::convolution_forward::primitive_desc pd(desc, attr, impl.engine);
#endif
  ComputeContext::Impl::Convolution conv;
  conv.primitive = dnnl::convolution_forward(pd);
  conv.src = pd.src_desc();
  conv.dst = pd.dst_desc();
  conv.scratchpad = pd.scratchpad_desc();
  conv.first_channel = first;
  conv.channels = channels;
  conv.weights = dnnl::memory(pd.weights_desc(), impl.engine);
  dnnl::memory plain(weights_desc(a, channels), impl.engine,
                     const_cast<float*>(a.weight + first * a.in_channels * a.kernel));
  dnnl::reorder(plain, conv.weights).execute(impl.stream, plain, conv.weights);
  impl.stream.wait();
  return conv;
}

std::vector<ComputeContext::Impl::Convolution> make_convolution(ComputeContext::Impl& impl,
                                                                const Conv1dArgs& a) {
  std::vector<ComputeContext::Impl::Convolution> blocks;
  if (a.out_channels % kBlockChannels == 0) {
    for (int64_t first = 0; first < a.out_channels; first += kBlockChannels)
      blocks.push_back(make_block(impl, a, first, kBlockChannels));
    // All blocks read the source in one layout, converted once.
    const bool shared_src = std::all_of(blocks.begin(), blocks.end(),
                                        [&](const auto& b) { return b.src == blocks.front().src; });
    if (shared_src) return blocks;
    blocks.clear();
  }
  blocks.push_back(make_block(impl, a, 0, a.out_channels));
  return blocks;
}

}  // namespace

int64_t conv1d_out_length(const Conv1dArgs& a) {
  return (a.in_length + 2 * a.padding - a.kernel) / a.stride + 1;
}

void conv1d(ComputeContext& context, const Conv1dArgs& a) {
  run_onednn_alone();
  auto& impl = context.impl();
  try {
    const auto key = std::make_pair(a.weight, dims_of(a));
    auto found = impl.convolutions.find(key);
    if (found == impl.convolutions.end())
      found = impl.convolutions.emplace(key, make_convolution(impl, a)).first;
    const auto& blocks = found->second;

    dnnl::memory src(src_desc(a), impl.engine, const_cast<float*>(a.src));
    // The blocked copy exists only during the call: an encoder pass is rare next to decoding.
    dnnl::memory blocked_src(blocks.front().src, impl.engine);
    dnnl::reorder(src, blocked_src).execute(impl.stream, src, blocked_src);
    impl.stream.wait();
    std::vector<dnnl::memory> blocked_dst;
    for (const auto& block : blocks) blocked_dst.emplace_back(block.dst, impl.engine);

    const int team = context.threads();
    impl.reserve_streams(team);
    impl.pool.run(static_cast<int64_t>(blocks.size()), 1, team,
                  [&](int64_t first, int64_t last, int thread) {
                    for (int64_t b = first; b < last; ++b) {
                      const auto& block = blocks[static_cast<size_t>(b)];
                      dnnl::memory bias(bias_desc(block.channels), impl.engine,
                                        const_cast<float*>(a.bias + block.first_channel));
                      impl.execute(thread, block.primitive, block.scratchpad,
                                   {{DNNL_ARG_SRC, blocked_src},
                                    {DNNL_ARG_WEIGHTS, block.weights},
                                    {DNNL_ARG_BIAS, bias},
                                    {DNNL_ARG_DST, blocked_dst[static_cast<size_t>(b)]}});
                    }
                  });
    // Back into the caller's layout, on the caller: reorders are made where they run.
    for (size_t b = 0; b < blocks.size(); ++b) {
      const int64_t channels = blocks[b].channels;
      dnnl::memory dst(dst_desc(a, channels), impl.engine, a.dst + blocks[b].first_channel);
      dnnl::reorder(blocked_dst[b], dst).execute(impl.stream, blocked_dst[b], dst);
    }
    impl.stream.wait();
  } catch (const dnnl::error& e) {
    throw RecognizerError(std::string("Не удалось выполнить свёртку (oneDNN): ") + e.what());
  }
}

}  // namespace recognizer::kernels
