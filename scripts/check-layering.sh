#!/usr/bin/env bash
# kestrun/src is layered, lowest first (the order kestrun/CMakeLists.txt states):
#   process < cli < read/cache < read < sync, booking, orvane_termin_insert < entry, service < main.cpp
# A file may include its own folder, folders below it and folders of its own level. Fails (exit 1,
# listing the lines) when a file includes a folder above its own, or climbs out with "../".
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    process/*) echo 0 ;;
    cli/*) echo 1 ;;
    read/cache/*) echo 2 ;;
    read/*) echo 3 ;;
    sync/* | booking/* | orvane_termin_insert/*) echo 4 ;;
    entry/* | service/*) echo 5 ;;
    main.cpp) echo 6 ;;
    *) echo -1 ;;
  esac
}

found=""
while IFS=: read -r file line text; do
  own=$(rank "${file#kestrun/src/}")
  target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"$text")
  if [[ "$target" == ../* || "$target" == */../* ]]; then
    found+="$file:$line: $text"$'\n'
    continue
  fi
  theirs=$(rank "$target")
  if ((own >= 0 && theirs > own)); then
    found+="$file:$line: $text"$'\n'
  fi
done < <(git ls-files -- 'kestrun/src/*.cpp' 'kestrun/src/*.h' |
  { xargs -r grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true; })

if [[ -n "$found" ]]; then
  echo "includes running upward in kestrun/src:"
  printf '%s' "$found"
  exit 1
fi
echo "layering: clean"
