#!/usr/bin/env bash
# Installs the R packages that Quillomarex and its tests need and that a
# fresh machine lacks.  Debian's built packages are used when running as
# root with apt available; otherwise CRAN through R's configured repository.
# Usage: bash tools/install-deps.sh [extra R packages...]
set -euo pipefail
needed=(coda Matrix nlme testthat "$@")
missing=()
for pkg in "${needed[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}"
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  debs=()
  for pkg in "${missing[@]}"; do debs+=("r-cran-$(echo "$pkg" | tr '[:upper:]' '[:lower:]')"); done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || true
  apt-get install -y -qq "${debs[@]}" >/dev/null || true
fi
still=()
for pkg in "${missing[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    still+=("$pkg")
  fi
done
if [ ${#still[@]} -gt 0 ]; then
  list=$(printf "'%s'," "${still[@]}")
  Rscript -e "install.packages(c(${list%,}))"
fi
