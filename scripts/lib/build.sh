# Sourced by the build and test scripts: one way to configure a build tree.
#
#   configure DIR [cmake arguments...]
#
# Ninja when it is installed (it builds several targets at once, where make
# builds them one after another); ccache is picked up by CMakeLists.txt.
# A tree configured before with another generator is laid anew, since CMake
# cannot switch generators in place.

jobs="$(getconf _NPROCESSORS_ONLN)"

configure() {
  local dir=$1
  shift
  local generator="Unix Makefiles"
  command -v ninja >/dev/null && generator=Ninja
  local cache="$dir/CMakeCache.txt"
  if [[ -f "$cache" ]] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$cache"; then
    rm -rf "$dir"
  fi
  local args=(-S . -B "$dir" -G "$generator")
  if [[ "$(uname -s)" == Darwin ]]; then args+=(-DOPENSSL_ROOT_DIR="$(brew --prefix openssl@3)"); fi
  cmake "${args[@]}" "$@" >/dev/null
}

# Compiler flags for the test command's trees: line tables are all that a
# failing test or a sanitizer report needs, and full debug information costs
# about a quarter of the compile time. $1 is the optimisation level.
line_tables() { echo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O$1 -g1 -DNDEBUG"; }

# Debian's clang 14 with libFuzzer and the sanitizer runtimes.
install_clang() {
  local missing=()
  for p in clang-14 libclang-rt-14-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  local sudo=""
  [[ "$(id -u)" == 0 ]] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The clang tree with the address and undefined-behaviour sanitizers and
# coverage for libFuzzer (Linux only). The fuzz targets and the
# address-sanitizer test run share it, so its objects are compiled once.
clang_asan_tree=build/fuzz
configure_clang_asan() {
  install_clang
  configure "$clang_asan_tree" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "$(line_tables 1)" -DZEMLO_FUZZ=ON -DZEMLO_WERROR=ON
}
