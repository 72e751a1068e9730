#!/usr/bin/env bash
# Fails when a header of a source tree includes, directly or through other modules, the header of a
# module that includes it back, and prints each such loop. A module is a source file's path without
# its extension (model/manager.hpp and model/manager.cpp are one module); every file of a module
# depends on the modules whose headers it includes by a path from the tree's root
# ("model/manager.hpp"). Two sources that include each other's header are no such loop: each header
# still compiles without the other.
set -euo pipefail
root="${1:?usage: include_cycles.sh <source root>}"
cd "$root"

files="$(find . \( -name '*.cpp' -o -name '*.hpp' \) -type f | sed 's|^\./||' | LC_ALL=C sort)"
# "<file>:<included path>" for every quoted include, then the edges "<from> <to> <kind>" between
# modules of this tree.
printf '%s\n' "$files" | xargs grep -H -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' /dev/null |
  sed 's|^\([^:]*\):.*"\([^"]*\)"$|\1 \2|' |
  awk -v files="$files" '
    BEGIN { n = split(files, list, "\n"); for (i = 1; i <= n; i++) present[list[i]] = 1 }
    ($2 in present) {
      kind = $1; sub(/.*\./, "", kind)
      from = $1; sub(/\.[^.\/]*$/, "", from)
      to = $2; sub(/\.[^.\/]*$/, "", to)
      if (to != from) print from, to, kind
    }' | awk -v root="$root" '
  { if (!(($1, $2) in seen)) { seen[$1, $2] = 1; out[$1] = out[$1] " " $2 }
    if ($3 == "hpp") { hfrom[++nh] = $1; hto[nh] = $2 } }
  END {
    loops = 0
    for (i = 1; i <= nh; i++) {
      a = hfrom[i]; b = hto[i]
      # Breadth-first from b; a loop when a is reached.
      delete parent; parent[b] = ""; queue[1] = b; head = 1; tail = 1; found = 0
      while (head <= tail && !found) {
        m = queue[head++]; n = split(out[m], next_, " ")
        for (j = 1; j <= n; j++) {
          t = next_[j]
          if (t in parent) continue
          parent[t] = m; queue[++tail] = t
          if (t == a) { found = 1; break }
        }
      }
      if (!found) continue
      path = a; for (m = parent[a]; m != ""; m = parent[m]) path = m " -> " path
      printf "include loop in %s: %s.hpp includes %s.hpp, and the loop closes through %s\n", root, a, b, path > "/dev/stderr"
      loops++
    }
    if (loops) exit 1
    print "no header of " root " includes a module that includes it back"
  }'
