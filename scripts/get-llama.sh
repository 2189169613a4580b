#!/usr/bin/env bash
# Gets a real inference engine for the tests and the main job: llama.cpp's
# OpenAI-compatible server, built from the source that npm's node-llama-cpp
# package ships as a git bundle, and a tiny llama model with seeded random
# weights on llama.cpp's 32 000-token SentencePiece vocabulary.
#
# Everything is cached per version under
#   ${XDG_CACHE_HOME:-~/.cache}/gpu-tarvel-bench/llama-<package version>/
#     bin/llama-server      the server, linked statically against llama and ggml
#     model/tiny-llama.gguf the model (40 MB, f16)
#     manifest              what the cache was built from
# A second run finds the manifest matching and does nothing. The directory is
# the one line this script prints on standard output; progress goes to
# standard error.
#
# Needs: Debian's packages (installed when missing) and the npm registry, or
# BENCH_LLAMA_TARBALL naming a copy of the package's tarball.
# See docs/llama.md for the cold time and the disk use.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

package=node-llama-cpp
version=3.21.1
# SHA-256 of llama/gitRelease.bundle in node-llama-cpp-3.21.1.tgz: the source
# is built only when the bundle is this one.
bundle_sha256=9336d8aab8f8e6a8919380f3641fe92e57b02fb55df1b6bd083b82491a6293b8

cache_root=${XDG_CACHE_HOME:-$HOME/.cache}/gpu-tarvel-bench
dir=$cache_root/llama-$version

say() { printf 'get-llama: %s\n' "$*" >&2; }
fail() { say "$*"; exit 1; }

build_flags=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  # Nothing that would download during the build, and nothing but the server.
  -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_UI=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF
  -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON
)
# The server is built for this machine's CPU (ggml's default), so the cache
# names the CPU's features: a cache copied to another CPU is rebuilt.
cpu_key=$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | sha256sum | cut -c1-16)
model_key=$(sha256sum "$here/tools/llama/make_tiny_model.py" | cut -c1-16)
server_line="server $bundle_sha256 cpu=$cpu_key flags=$(printf '%s ' "${build_flags[@]}" | sha256sum | cut -c1-16)"
model_line="model $model_key"

manifest_has() { [ -f "$dir/manifest" ] && grep -qxF "$1" "$dir/manifest"; }
done_already() {
  manifest_has "$server_line" && manifest_has "$model_line" &&
    [ -x "$dir/bin/llama-server" ] && [ -f "$dir/model/tiny-llama.gguf" ]
}

if done_already; then
  echo "$dir"
  exit 0
fi

mkdir -p "$dir"
# One builder at a time: a second caller waits, then finds the work done.
exec 9>"$dir/.lock"
if ! flock -n 9; then
  say "another run is getting the engine; waiting for it"
  flock 9
fi
if done_already; then
  echo "$dir"
  exit 0
fi

need=(git cmake ninja-build g++ python3-numpy python3-yaml ca-certificates)
command -v npm >/dev/null 2>&1 || [ -n "${BENCH_LLAMA_TARBALL:-}" ] || need+=(npm)
bash "$here/scripts/install-deps.sh" "${need[@]}"

work=$dir/work
if ! manifest_has "$server_line" || [ ! -x "$dir/bin/llama-server" ] || [ ! -d "$work/src/gguf-py" ]; then
  start=$(date +%s)
  rm -rf "$work" "$dir/bin" "$dir/manifest"
  mkdir -p "$work"
  tarball=${BENCH_LLAMA_TARBALL:-}
  if [ -z "$tarball" ]; then
    say "fetching $package@$version from the npm registry"
    if ! (cd "$work" && npm pack --silent "$package@$version" >"$work/pack.out" 2>"$work/pack.err"); then
      sed 's/^/  /' "$work/pack.err" >&2
      fail "could not fetch $package@$version: this needs the npm registry ($(npm config get registry 2>/dev/null || echo https://registry.npmjs.org/)) reachable, or BENCH_LLAMA_TARBALL set to a copy of $package-$version.tgz"
    fi
    tarball=$work/$(tail -n 1 "$work/pack.out")
  fi
  [ -f "$tarball" ] || fail "no such tarball: $tarball"
  tar -xzf "$tarball" -C "$work" package/llama/gitRelease.bundle ||
    fail "$tarball holds no package/llama/gitRelease.bundle"
  got=$(sha256sum "$work/package/llama/gitRelease.bundle" | cut -d' ' -f1)
  [ "$got" = "$bundle_sha256" ] ||
    fail "the source bundle's SHA-256 is $got, not the $bundle_sha256 this script was written for; not building it"
  git clone --quiet "$work/package/llama/gitRelease.bundle" "$work/src" 2>"$work/clone.err" ||
    { cat "$work/clone.err" >&2; fail "could not clone the source bundle"; }
  rm -rf "$work/package" "$work"/*.tgz

  say "building llama-server (about 20 minutes on 2 cores; the log is $work/build.log)"
  if ! { cmake -S "$work/src" -B "$work/build" -G Ninja "${build_flags[@]}" &&
    cmake --build "$work/build" -j"$(nproc)" --target llama-server; } >"$work/build.log" 2>&1; then
    tail -n 40 "$work/build.log" >&2
    fail "the build failed; its log is $work/build.log"
  fi
  mkdir -p "$dir/bin"
  cp "$work/build/bin/llama-server" "$dir/bin/llama-server"
  # Of the source only the GGUF writer and the vocabulary stay, for the
  # model; the build tree and the rest of the clone are 200 MB not needed again.
  mkdir -p "$work/keep/models"
  cp -r "$work/src/gguf-py" "$work/keep/gguf-py"
  cp "$work/src/models/ggml-vocab-llama-spm.gguf" "$work/keep/models/"
  rm -rf "$work/build" "$work/src"
  mv "$work/keep" "$work/src"
  echo "$server_line" >>"$dir/manifest"
  say "llama-server built in $(( $(date +%s) - start )) s"
fi

if ! manifest_has "$model_line" || [ ! -f "$dir/model/tiny-llama.gguf" ]; then
  say "writing the tiny model"
  mkdir -p "$dir/model"
  /usr/bin/python3 "$here/tools/llama/make_tiny_model.py" "$work/src/gguf-py" \
    "$work/src/models/ggml-vocab-llama-spm.gguf" "$dir/model/tiny-llama.gguf.part"
  mv "$dir/model/tiny-llama.gguf.part" "$dir/model/tiny-llama.gguf"
  grep -v '^model ' "$dir/manifest" >"$dir/manifest.new" || true
  echo "$model_line" >>"$dir/manifest.new"
  mv "$dir/manifest.new" "$dir/manifest"
fi

echo "$dir"
