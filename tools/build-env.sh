# Sourced by the build scripts: compile the package with every core, without
# debug information, and through ccache when it is there, so that a rebuild of
# unchanged code (also in the temporary folders of R CMD INSTALL and R CMD
# check) takes seconds. Defines build_tarball, which writes the package's
# source tarball, as R users get it, into build/ and prints its path.
launcher=""
command -v ccache >/dev/null 2>&1 && launcher="ccache "
# Paths inside the checkout are hashed relative to it, and the compiler's
# working folder is left out of the hash of units with debug information
# (the sanitizer build), so that every clone shares the cached units.
export CCACHE_BASEDIR="$(pwd)"
export CCACHE_NOHASHDIR=1
TAVRIN_MAKEVARS="$(pwd)/build/Makevars.user"
mkdir -p build
cat > "$TAVRIN_MAKEVARS" <<MK
CXX17 = ${launcher}g++ -std=gnu++17
CXX17FLAGS = -O2 -Wno-ignored-attributes -Wno-deprecated-declarations
MK
export R_MAKEVARS_USER="$TAVRIN_MAKEVARS"
export MAKEFLAGS="-j$(nproc)"

build_tarball() {
  rm -f build/tavrin_*.tar.gz
  (cd build && R CMD build --no-build-vignettes --no-manual .. >build.log 2>&1) \
    || { cat build/build.log >&2; return 1; }
  ls build/tavrin_*.tar.gz
}
