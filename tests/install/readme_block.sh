#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Prints the first fenced block of kind KIND (```KIND) in the section of
# README that starts with the heading line HEADING. Fails when there is none.
# Usage: readme_block.sh README HEADING KIND
set -euo pipefail
awk -v heading="$2" -v kind="$3" '
  $0 == heading { in_section = 1; next }
  in_section && /^## / { exit }
  in_section && !in_block && $0 == "```" kind { in_block = 1; next }
  in_block && $0 == "```" { found = 1; exit }
  in_block { print }
  END { exit found ? 0 : 1 }
' "$1"
