# Shared by scripts/demo and scripts/test.
set -euo pipefail

ZOX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export ZOX_ROOT

# Installs whatever scripts/packages.txt lists and the machine lacks.
zox_install_packages() {
  local missing=()
  local pkg
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done < "$ZOX_ROOT/scripts/packages.txt"
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Configures a preset once (again only when its cache is missing) and builds it.
zox_build() {
  local preset=$1
  shift
  if [[ ! -f "$ZOX_ROOT/build/$preset/CMakeCache.txt" ]]; then
    cmake --preset "$preset" -S "$ZOX_ROOT" >/dev/null
  fi
  cmake --build --preset "$preset" "$@"
}
