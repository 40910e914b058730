# SPDX-License-Identifier: AGPL-3.0-or-later
# What scripts/run installs into a prefix, recorded so that it can be taken out again. Sourced by
# scripts/run and by the install test.
#
# user_install_record BUILD PREFIX  lists every file that `cmake --install BUILD --prefix PREFIX`
#                                   just wrote (CMake's install_manifest.txt), and the list itself,
#                                   in PREFIX/share/folio/installed-files, with what it listed before
# user_install_remove PREFIX        removes exactly the files that list names inside PREFIX, the
#                                   folders that this leaves empty, and the list; says how many

user_install_list() { echo "$1/share/folio/installed-files"; }

user_install_record() {
  local build=$1 prefix=$2 list
  list=$(user_install_list "$prefix")
  mkdir -p "$(dirname "$list")"
  # An earlier install's files stay listed: a file that this one no longer writes is still ours.
  { [ -f "$list" ] && cat "$list"; cat "$build/install_manifest.txt"; echo; echo "$list"; } |
    sed '/^$/d' | sort -u >"$list.new"
  mv -f -- "$list.new" "$list"
}

user_install_remove() {
  local prefix=$1 list file dir removed=0
  list=$(user_install_list "$prefix")
  if [ ! -f "$list" ]; then
    echo "nothing to remove: $list is not there (no install by scripts/run in $prefix)" >&2
    return 1
  fi
  while IFS= read -r file; do
    # Only what the list names inside the prefix, and only files or links: never a folder with
    # what it holds, never anything outside the prefix.
    case "$file" in "$prefix"/*) ;; *) continue ;; esac
    case "$file/" in */../*) continue ;; esac
    [ "$file" = "$list" ] && continue
    if [ -f "$file" ] || [ -L "$file" ]; then
      rm -f -- "$file"
      removed=$((removed + 1))
      dir=$(dirname -- "$file")
      # Python writes a module's compiled form beside it when the module is first imported
      # (dir/__pycache__/NAME.cpython-311.pyc): ours as well, though the install did not write it.
      case "$file" in
        *.py)
          local stem
          stem=$(basename -- "$file" .py)
          rm -f -- "$dir/__pycache__/$stem".*.pyc
          rmdir -- "$dir/__pycache__" 2>/dev/null || true
          ;;
      esac
      while [ "$dir" != "$prefix" ] && rmdir -- "$dir" 2>/dev/null; do dir=$(dirname -- "$dir"); done
    fi
  done <"$list"
  rm -f -- "$list"
  dir=$(dirname -- "$list")
  while [ "$dir" != "$prefix" ] && rmdir -- "$dir" 2>/dev/null; do dir=$(dirname -- "$dir"); done
  echo "removed $removed files of Folio from $prefix"
}
