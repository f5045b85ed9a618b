#!/usr/bin/env bash
# Builds the program's dependencies for 64-bit Windows with MinGW-w64 from Debian's own source
# packages, the same versions the Linux build uses, and prints the install prefix of each, one a line
# (of the dependencies named as arguments, or of all).
#
# Each dependency is built by the recipe below (source version, configure flags, patches) into its
# own prefix under the cache folder, named by a hash of that recipe and of the compiler, so a second
# run builds nothing and a changed recipe rebuilds only its own dependency. A prefix is installed
# under a temporary name and renamed when complete: an interrupted build never looks finished.
#
# The missing dependencies are built side by side, each with every core and a load limit of that
# many, so that one's configure step (single-threaded for FFmpeg, libcurl and Qt) overlaps another's
# compilation. Each writes its log to its work folder; a failed build prints the end of its log.
#
#   --check   builds nothing: exits 0 when every prefix for the current recipes is complete, else
#             names the missing ones and the estimated cold build time on this machine, exits 1
#
# Environment:
#   ZT_MINGW_DEPS_CACHE  cache folder (default ${XDG_CACHE_HOME:-$HOME/.cache}/zoltiv-transcriber/mingw-deps)
#   ZT_ONEDNN_TARBALL    oneDNN's upstream source tarball, used when the archive cannot serve the
#                        source package (its SHA-256 is checked against the recipe)
#   ZT_DEPS_JOBS         parallel build jobs, also the load limit (default: the processor count)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

target=x86_64-w64-mingw32
cc=$target-gcc-posix
cxx=$target-g++-posix
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
jobs=${ZT_DEPS_JOBS:-$(nproc)}
cache=${ZT_MINGW_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zoltiv-transcriber/mingw-deps}
onednn_sha256=352469f6a1759282c35da89c822efd018d462de56f8452f9f1eeb7bc3c62bb14
# Niced, so that a build started in the background leaves a contributor's machine responsive; on
# an otherwise idle machine it costs nothing.
run=(nice -n 10)

log() { echo "windows-deps: $*" >&2; }
die() {
  log "$*"
  exit 1
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# apt-get source needs source entries; they are added to the deb822 files already configured.
enable_source_lists() {
  if apt-get indextargets --format '$(IDENTIFIER)' 2>/dev/null | grep -qx Sources; then
    return
  fi
  local changed=0 file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    if grep -qE '^Types:.*\bdeb\b' "$file" && ! grep -qE '^Types:.*\bdeb-src\b' "$file"; then
      log "adding deb-src to $file"
      as_root sed -i -E 's/^(Types:.*\bdeb\b.*)$/\1 deb-src/' "$file"
      changed=1
    fi
  done
  [ "$changed" -eq 1 ] || die "no deb822 source entries to enable deb-src in"
  as_root apt-get update -qq
}

# Source package version of the Linux build's package, so both builds use the same code.
linux_version() {
  dpkg-query -W -f='${source:Version}' "$1" 2>/dev/null ||
    die "$1 is not installed; run scripts/install-deps.sh first"
}

# Unpacks a source package (Debian's patches applied) into the current folder; prints its folder.
fetch_source() {
  local package=$1 version=$2 src
  src=$(find . -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -1)
  if [ -z "$src" ]; then
    enable_source_lists
    apt-get source -qq "$package=$version" >&2 || return 1
    src=$(find . -mindepth 1 -maxdepth 1 -type d -name "$package-*" | head -1)
  fi
  echo "$src"
}

# ---- recipes: one function per dependency; its text is part of the cache key ----

recipe_ffmpeg() {
  local src
  src=$(fetch_source ffmpeg "$version")
  cd "$src"
  # Audio only, from the files people record, download and exchange: the common containers
  # (video ones too, for their sound), the audio codecs found in them, local files, resampling.
  local demuxers=aac,ac3,aiff,amr,ape,asf,au,avi,caf,dts,dv,eac3,flac,flv,loas,m4v,matroska,mlp
  demuxers+=,mov,mp3,mpegps,mpegts,mxf,ogg,truehd,tta,w64,wav,wv
  local decoders=aac,aac_latm,ac3,adpcm_g722,adpcm_g726,adpcm_ima_qt,adpcm_ima_wav,adpcm_ms
  decoders+=,adpcm_swf,alac,amrnb,amrwb,ape,dca,eac3,flac,g723_1,g729,gsm,gsm_ms,mlp,mp1,mp1float
  decoders+=,mp2,mp2float,mp3,mp3float,nellymoser,opus,truehd,tta,vorbis,wavpack,wmalossless
  decoders+=,wmapro,wmav1,wmav2,wmavoice
  decoders+=,$(sed -n 's/.*FFCodec ff_\(pcm_[a-z0-9_]*\)_decoder;.*/\1/p' libavcodec/allcodecs.c |
    paste -sd, -)
  local parsers=aac,aac_latm,ac3,amr,dca,flac,gsm,mlp,mpegaudio,opus,tak,vorbis
  "${run[@]}" ./configure --prefix="$prefix" --target-os=mingw32 --arch=x86_64 \
    --cross-prefix=$target- --cc="$cc" --cxx="$cxx" --enable-shared --disable-static \
    --disable-everything --disable-programs --disable-doc --disable-network --disable-avdevice \
    --disable-avfilter --disable-swscale --disable-postproc --disable-debug --disable-autodetect \
    --enable-w32threads --enable-zlib --enable-demuxer="$demuxers" --enable-decoder="$decoders" \
    --enable-parser="$parsers" --enable-protocol=file --enable-swresample >&2
  "${run[@]}" make -j"$jobs" -l"$jobs" >&2
  make install DESTDIR="$stage" >&2
}

recipe_curl() {
  local src
  src=$(fetch_source curl "$version")
  cd "$src"
  # Windows' own TLS and certificate store; nothing the download does not use.
  "${run[@]}" ./configure --prefix="$prefix" --host=$target CC="$cc" --enable-shared \
    --disable-static --with-schannel --without-openssl --without-gnutls --without-libpsl \
    --without-brotli --without-zstd --without-libidn2 --without-nghttp2 --without-librtmp \
    --without-libssh2 --disable-ldap --disable-ldaps --disable-manual --disable-docs \
    --with-zlib=/usr/$target >&2
  "${run[@]}" make -j"$jobs" -l"$jobs" -C lib >&2
  make -C lib install DESTDIR="$stage" >&2
  make -C include install DESTDIR="$stage" >&2
  make install-pkgconfigDATA DESTDIR="$stage" >&2
}

recipe_onednn() {
  local src
  if ! src=$(fetch_source onednn "$version") || [ -z "$src" ]; then
    [ -n "${ZT_ONEDNN_TARBALL:-}" ] ||
      die "oneDNN's source package could not be fetched and ZT_ONEDNN_TARBALL is not set"
    echo "$onednn_sha256  $ZT_ONEDNN_TARBALL" | sha256sum -c --quiet - ||
      die "$ZT_ONEDNN_TARBALL does not have the expected SHA-256"
    tar xzf "$ZT_ONEDNN_TARBALL"
    src=oneDNN-${version%-*}
  fi
  # Inference only, and only the primitives the engine asks for: convolution, matrix product and
  # reorder. 2.6 registers each primitive's kernels under its own switch but still compiles every
  # source, so the sources of the other primitives' kernels are removed first (headers stay: the
  # kernel lists include them); a quarter of the library's compile time. Should a kept kernel need
  # a removed file, the library's link fails.
  local unused=(
    rnn x64/rnn lrn x64/lrn prelu x64/prelu x64/shuffle ref_lrn.cpp ref_prelu.cpp ref_shuffle.cpp
    cpu_batch_normalization_utils.cpp ncsp_batch_normalization.cpp nspc_batch_normalization.cpp
    ref_batch_normalization.cpp x64/jit_uni_batch_normalization.cpp
    x64/jit_uni_batch_normalization_s8.cpp x64/jit_uni_tbb_batch_normalization.cpp
    gemm_inner_product.cpp gemm_x8s8s32x_inner_product.cpp ref_inner_product.cpp
    ref_inner_product_int8.cpp x64/gemm_bf16_inner_product.cpp x64/jit_brgemm_inner_product.cpp
    ref_deconvolution.cpp x64/jit_avx512_core_amx_deconvolution.cpp
    x64/jit_avx512_core_x8s8s32x_deconvolution.cpp x64/jit_uni_x8s8s32x_deconvolution.cpp
    x64/jit_uni_deconv_zp_pad_str_kernel.cpp ref_layer_normalization.cpp
    simple_layer_normalization.cpp simple_layer_normalization_kernels.cpp
    x64/jit_uni_layer_normalization_kernels.cpp nchw_pooling.cpp nhwc_pooling.cpp ref_pooling.cpp
    x64/jit_uni_i8i8_pooling.cpp x64/jit_uni_pool_kernel.cpp x64/jit_uni_pooling.cpp
    ref_reduction.cpp x64/jit_uni_reduction.cpp x64/jit_uni_reduction_kernel.cpp
    ref_resampling.cpp simple_resampling.cpp x64/jit_avx512_common_resampling.cpp
    x64/jit_uni_resampling.cpp x64/jit_uni_resampling_kernel.cpp ref_softmax.cpp
    x64/jit_uni_softmax.cpp ref_eltwise.cpp x64/jit_uni_eltwise.cpp x64/jit_uni_eltwise_int.cpp
    ref_binary.cpp x64/jit_uni_binary.cpp x64/jit_uni_binary_kernel.cpp)
  local path
  for path in "${unused[@]/#/$src/src/cpu/}"; do
    if [ -d "$path" ]; then find "$path" -name '*.cpp' -delete; else rm -f "$path"; fi
  done
  "${run[@]}" cmake -S "$src" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DDNNL_LIBRARY_TYPE=SHARED -DDNNL_CPU_RUNTIME=OMP -DDNNL_GPU_RUNTIME=NONE \
    -DDNNL_BUILD_TESTS=OFF -DDNNL_BUILD_EXAMPLES=OFF -DDNNL_ENABLE_JIT_PROFILING=OFF \
    -DDNNL_ENABLE_WORKLOAD=INFERENCE "-DDNNL_ENABLE_PRIMITIVE=CONVOLUTION;MATMUL;REORDER" >&2
  "${run[@]}" cmake --build build -j"$jobs" -- -l"$jobs" >&2
  DESTDIR="$stage" cmake --install build >/dev/null
}

# A CMake project from the named source package.
cmake_recipe() {
  local src
  src=$(fetch_source "$1" "$version")
  "${run[@]}" cmake -S "$src" -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_INSTALL_PREFIX="$prefix" "${@:2}" >&2
  "${run[@]}" cmake --build build -j"$jobs" -- -l"$jobs" >&2
  DESTDIR="$stage" cmake --install build >/dev/null
}

recipe_utf8proc() {
  cmake_recipe utf8proc -DBUILD_SHARED_LIBS=ON
}

recipe_nlohmann_json() {
  cmake_recipe nlohmann-json3 -DJSON_BuildTests=OFF
}

recipe_googletest() {
  cmake_recipe googletest -DBUILD_SHARED_LIBS=OFF
}

recipe_qtbase() {
  local src
  src=$PWD/$(fetch_source qt6-base "$version")
  mkdir -p build
  cd build
  # Core, Gui and Widgets with the Windows and offscreen platform plugins; host tools (moc, rcc,
  # uic) come from the Linux Qt of the same version. Direct2D stays, as the font engine of the
  # Windows plugin draws text with DirectWrite through it, but its own platform plugin (Direct2D
  # 1.1, a second build of the whole Windows plugin) does not. The widgets the window has no use
  # for are left out (graphics view alone is two dozen large files). The source package has no
  # wintab, hence no tablet events. A build interrupted after configuring goes on where it stopped.
  local unused=(sql network printsupport testlib concurrent xml vulkan tabletevent jpeg gif ico
    direct2d1_1 graphicsview graphicseffect mdiarea dockwidget columnview undoview undogroup
    undostack undocommand wizard splashscreen toolbox calendarwidget datetimeedit fontcombobox
    fontdialog colordialog lcdnumber dial keysequenceedit syntaxhighlighter movie
    textmarkdownreader textmarkdownwriter pdf systemtrayicon)
  [ -f build.ninja ] || "${run[@]}" "$src/configure" -prefix "$prefix" -xplatform win32-g++ -qt-host-path /usr -release \
    -shared -nomake tests -nomake examples -no-opengl -no-dbus -no-icu -no-glib \
    -qt-zlib -qt-libpng -qt-freetype -qt-harfbuzz -qt-pcre "${unused[@]/#/-no-feature-}" \
    -- -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake >&2
  "${run[@]}" cmake --build . -j"$jobs" -- -l"$jobs" >&2
  DESTDIR="$stage" cmake --install . --prefix "$prefix" >/dev/null
}

# ---- dependency table: name, the Linux package whose source version is built ----

deps=(
  "utf8proc libutf8proc-dev"
  "nlohmann_json nlohmann-json3-dev"
  "googletest googletest"
  "ffmpeg libavcodec-dev"
  "curl libcurl4-openssl-dev"
  "onednn libdnnl-dev"
  "qtbase qt6-base-dev"
)

# Processor-seconds and single-threaded seconds (configure steps, install) of each build from a
# cold cache: 5,300 processor-seconds in all (user and system time of a whole cold run), shared out
# by the builds' measured proportions. --check's estimate spreads them over this machine's cores,
# for an otherwise idle machine.
declare -A cpu_seconds=([utf8proc]=20 [nlohmann_json]=5 [googletest]=100 [ffmpeg]=700 [curl]=250
  [onednn]=1300 [qtbase]=2900)
declare -A serial_seconds=([utf8proc]=3 [nlohmann_json]=3 [googletest]=5 [ffmpeg]=60 [curl]=150
  [onednn]=15 [qtbase]=120)

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi

# Only the named dependencies when names are given.
if [ $# -gt 0 ]; then
  selected=()
  for entry in "${deps[@]}"; do
    [[ " $* " == *" ${entry%% *} "* ]] && selected+=("$entry")
  done
  deps=("${selected[@]}")
fi

# Nothing can be in the cache for this machine before the compilers and the Linux packages are
# installed (the key names their versions): --check says so with the estimate for all.
ready=1
for tool in "$cc" "$cxx" cmake ninja make nasm; do
  command -v "$tool" >/dev/null 2>&1 && continue
  [ "$check" -eq 1 ] || die "$tool is missing; run scripts/install-deps.sh"
  ready=0
done
for entry in "${deps[@]}"; do
  dpkg-query -W -f='${Status}' "${entry#* }" 2>/dev/null | grep -q 'ok installed' && continue
  [ "$check" -eq 1 ] || die "${entry#* } is not installed; run scripts/install-deps.sh first"
  ready=0
done

# The cache key of a dependency: its recipe, its source version, the compiler and the toolchain.
recipe_key() {
  {
    declare -f "recipe_$1" cmake_recipe
    echo "$2 $compiler_id $onednn_sha256"
    cat "$toolchain"
  } | sha256sum | cut -c1-16
}

names=() versions=() prefixes=() missing=()
if [ "$ready" -eq 0 ]; then
  for entry in "${deps[@]}"; do missing+=("${entry%% *}"); done
  deps=()
else
  compiler_id=$("$cxx" --version | head -1)
  mkdir -p "$cache"
fi
for entry in "${deps[@]}"; do
  read -r name linux_package <<<"$entry"
  version=$(linux_version "$linux_package")
  prefix=$cache/$name-$(recipe_key "$name" "$version")
  names+=("$name") versions+=("$version") prefixes+=("$prefix")
  [ -f "$prefix/.complete" ] || missing+=("$name")
done

# Estimated wall time of building the missing dependencies side by side on this machine.
estimate_seconds() {
  local cores total=0 longest=0 name own
  cores=$(nproc)
  for name in "$@"; do
    total=$((total + cpu_seconds[$name]))
    own=$((serial_seconds[$name] + cpu_seconds[$name] / cores))
    [ "$own" -gt "$longest" ] && longest=$own
  done
  own=$((total / cores))
  [ "$own" -gt "$longest" ] && longest=$own
  echo "$longest"
}

if [ "$check" -eq 1 ]; then
  if [ ${#missing[@]} -eq 0 ]; then
    log "cache warm: all ${#names[@]} dependencies built for the current recipes in $cache"
    exit 0
  fi
  seconds=$(estimate_seconds "${missing[@]}")
  why="not built for the current recipes"
  [ "$ready" -eq 1 ] || why="not built (the compilers or packages they are built for are not installed yet)"
  log "cache cold: ${missing[*]} $why; building them takes about" \
    "$(((seconds + 59) / 60)) min on this machine's $(nproc) cores"
  exit 1
fi

# Builds one dependency into a staged prefix and renames it into place when complete. Runs in a
# subshell of its own, whose exit trap removes the staged install.
build_one() {
  name=$1 version=$2 prefix=$3
  local key started
  key=${prefix##*-}
  started=$(date +%s)
  # The work folder outlives an interrupted run, so that the next one resumes the build (Qt's
  # takes long); only the staged install is thrown away.
  work=$cache/.work-$name-$key
  stage=$cache/.stage-$name-$key-$$
  mkdir -p "$work"
  trap 'rm -rf "$stage"' EXIT
  # Started in the background and waited for, so that the recipe stops at its first failing
  # command: a subshell tested by "if" would run on past it.
  (
    cd "$work"
    "recipe_$name"
  ) >"$work.log" 2>&1 &
  if ! wait $!; then
    log "building $name failed; the end of its log ($work.log):"
    tail -n 40 "$work.log" >&2
    return 1
  fi
  touch "$stage$prefix/.complete"
  rm -rf "$prefix"
  mv "$stage$prefix" "$prefix"
  rm -rf "$work" "$stage" "$work.log"
  log "built $name in $(($(date +%s) - started)) s (load $(cut -d' ' -f1-3 /proc/loadavg))"
}

if [ ${#missing[@]} -gt 0 ]; then
  log "building ${missing[*]} side by side with $jobs jobs each, about" \
    "$((($(estimate_seconds "${missing[@]}") + 59) / 60)) min on $(nproc) cores"
  # Source entries are enabled once, before the builds fetch their sources at the same time.
  enable_source_lists
  started=$(date +%s)
  pids=()
  for i in "${!names[@]}"; do
    [ -f "${prefixes[$i]}/.complete" ] && continue
    (build_one "${names[$i]}" "${versions[$i]}" "${prefixes[$i]}") &
    pids+=($!)
  done
  failed=0
  for pid in "${pids[@]}"; do
    wait "$pid" || failed=1
  done
  [ "$failed" -eq 0 ] || die "a dependency failed to build"
  log "dependencies built in $(($(date +%s) - started)) s on $(nproc) cores"
fi
printf '%s\n' "${prefixes[@]}"
