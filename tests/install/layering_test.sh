#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The dependency rule of the source tree: text/ <- strip/ <- io/ <- app/.
# A file may include headers of its own layer and of the layers before it,
# never of a later one. The public headers (include/brindlex/, included as
# <brindlex/NAME.h>) belong to the layer of the same name and include nothing
# but each other and the standard library, so the installed library needs
# nothing from the tree.
# Usage: layering_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
layers=(text strip io app)
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The layer index of a file or of an included name; nothing when it has none.
layer_of() {
  local name=${1#include/}
  name=${name#brindlex/}
  name=${name%.h}
  name=${name%%/*}
  for ((k = 0; k < ${#layers[@]}; k++)); do
    [ "$name" = "${layers[k]}" ] && echo "$k" && return
  done
  return 0
}

for file in text/* strip/* io/* app/* include/brindlex/*; do
  [ -f "$file" ] || continue
  i=$(layer_of "$file")
  # Quoted includes name a header by its path from the root; angle includes
  # of brindlex/ name a public header.
  while IFS= read -r line; do
    kind=${line%% *} included=${line#* }
    spelled="\"$included\""
    if [ "$kind" = quoted ]; then
      [[ "$file" == include/* ]] && fail "public header $file includes \"$included\""
      [[ "$included" == include/* || "$included" == brindlex/* ]] &&
        fail "$file includes \"$included\": a public header is included as <brindlex/NAME.h>"
    else
      spelled="<$included>"
      [ -f "include/$included" ] ||
        fail "$file includes $spelled, which is not in include/brindlex/"
    fi
    j=$(layer_of "$included")
    if [ -z "$j" ] || [ "$j" -gt "$i" ]; then
      fail "$file includes $spelled, outside ${layers[*]:0:i+1}"
    fi
  done < <(sed -n -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/quoted \1/p' \
                  -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<\(brindlex\/[^>]*\)>.*/angle \1/p' \
                  "$file")
done
exit $status
