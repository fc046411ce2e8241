#!/usr/bin/env bash
# Prints the CMake arguments of the libFuzzer build (use with CC=clang
# CXX=clang++), one a line: address and undefined-behaviour sanitizers, coverage for
# libFuzzer in the library and the plug-ins too, and the shared sanitizer
# runtime, which the library (linked with --no-undefined) needs.
set -euo pipefail
rt="$(dirname "$(clang++ --print-file-name=libclang_rt.asan-x86_64.so)")"
link="-shared-libasan -Wl,-rpath,$rt"
printf '%s\n' -DVANTRELL_FUZZ=ON -DVANTRELL_SANITIZE=address,undefined \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
  "-DCMAKE_EXE_LINKER_FLAGS=$link" "-DCMAKE_SHARED_LINKER_FLAGS=$link" "-DCMAKE_MODULE_LINKER_FLAGS=$link"
