#!/usr/bin/env bash
# Fails when a product source file differs from .clang-format; prints the
# files and how to mend them.
set -eu
cd "$(dirname "$0")/.."
bad=()
while IFS= read -r file; do
  clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files 'control/*' 'daemon/*' 'dhcp/*' 'netconf/*' 'log/*' 'platform/*' 'frontend/*' | grep -E '\.(cpp|h)$')
if [ ${#bad[@]} -gt 0 ]; then
  echo "not formatted (clang-format -i ${bad[*]}):" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "product sources formatted"
