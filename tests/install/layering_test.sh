#!/usr/bin/env bash
# The dependency rule of the source tree: text/ <- strip/ <- io/ <- app/.
# A file may include headers of its own layer and of the layers before it,
# never of a later one; so the installed library (text/ + strip/) needs
# nothing but its own headers and the standard library.
# Usage: layering_test.sh SOURCE_DIR
set -euo pipefail
cd "$1"
layers=(text strip io app)
status=0
for ((i = 0; i < ${#layers[@]}; i++)); do
  for file in "${layers[i]}"/*; do
    [ -f "$file" ] || continue
    while IFS= read -r included; do
      dir=${included%%/*}
      allowed=no
      for ((j = 0; j <= i; j++)); do [ "$dir" = "${layers[j]}" ] && allowed=yes; done
      if [ "$allowed" = no ]; then
        echo "FAIL: $file includes \"$included\", outside ${layers[*]:0:i+1}" >&2
        status=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
exit $status
