#!/usr/bin/env bash
# Builds the .deb from this build with CPack, unpacks it with dpkg -x into a throw-away root
# and checks what a Debian desktop reads from it: the desktop entry, the metainfo, the icon it
# names, the command, and that the packages named in Depends bring in every library the
# program and its GTK module link.
# Usage: deb_package_test.sh BUILD_DIR VERSION DESKTOP_FILE_VALIDATE APPSTREAMCLI READELF
set -euo pipefail
build_dir=$(realpath "$1")
version=$2
desktop_file_validate=$3
appstreamcli=$4
readelf=$5
app_id=com.vanto.stream-overlay

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

(cd "$work" && cpack --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; exit 1; }
shopt -s nullglob
debs=("$work"/out/*.deb)
((${#debs[@]} == 1)) || { echo "cpack made ${#debs[@]} .deb files" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vanto-desktop ]] || fail "Package is '$(field Package)'"
[[ $(field Version) == "$version" ]] || fail "Version is '$(field Version)', the build is $version"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Recommends) == *yt-dlp* ]] || fail "yt-dlp is not recommended: '$(field Recommends)'"

# Nothing outside the program's folder, the command and the desktop's shared folders.
while read -r path; do
  case $path in
    ./usr/bin/vanto | ./usr/lib/vanto/* | ./usr/share/applications/* | ./usr/share/metainfo/* \
      | ./usr/share/icons/hicolor/*) ;;
    *) fail "the package holds $path" ;;
  esac
done < <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }')

root=$work/root
dpkg -x "$deb" "$root"
desktop=$root/usr/share/applications/$app_id.desktop
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml

"$desktop_file_validate" "$desktop" || fail "desktop-file-validate refused the desktop entry"
# Infos (the identifier's hyphen, which the program's identity fixes) pass; warnings do not.
"$appstreamcli" validate --no-net --pedantic "$metainfo" || fail "appstreamcli refused the metainfo"
release=$(grep -o '<release version="[^"]*"' "$metainfo" | head -n 1 | cut -d'"' -f2)
[[ $release == "$version" ]] || fail "the metainfo's newest release is '$release', the build is $version"

# What the entry launches and shows exists in the package.
exec_line=$(grep '^Exec=' "$desktop" | cut -d= -f2-)
command=${exec_line%% *}
[[ -L $root/usr/bin/$command && -x $root/usr/bin/$command ]] \
  || fail "Exec names '$command', which is not the installed command"
icon=$(grep '^Icon=' "$desktop" | cut -d= -f2-)
[[ -f $root/usr/share/icons/hicolor/48x48/apps/$icon.png ]] || fail "Icon names '$icon', which is not installed"

# Every package that Depends names (without versions) and all that they depend on, as this
# Debian system's package database has it; one query per level keeps it quick.
declare -A closure=()
level=()
add_packages() {
  local item name
  IFS=',|' read -ra items <<<"$1"
  for item in "${items[@]}"; do
    read -r name _ <<<"$item"
    name=${name%%:*}
    [[ -z $name || -n ${closure[$name]:-} ]] && continue
    closure[$name]=1
    level+=("$name")
  done
}
depends=$(field Depends)
add_packages "$depends"
for name in "${level[@]}"; do
  dpkg-query -W "$name" >/dev/null 2>&1 || fail "Depends names $name, which is not a package here"
done
while ((${#level[@]})); do
  asked=("${level[@]}")
  level=()
  add_packages "$(dpkg-query -W -f='${Depends},${Pre-Depends},' "${asked[@]}" 2>/dev/null || true)"
done

# The libraries that the program and its module name (readelf -d), where the loader finds
# them here (ldd), and the packages that own those files (dpkg -S, asked once for all). With
# merged /usr, dpkg may know a file under /lib or under /usr/lib, so both are asked.
needed_list=$work/needed.txt
: >"$needed_list"
for binary in "$root/usr/lib/vanto/vanto" "$root/usr/lib/vanto/vanto-shell-gtk.so"; do
  ldd "$binary" >"$work/ldd.txt"
  while read -r needed; do
    path=$(awk -v name="$needed" '
      $1 == name && $2 == "=>" { print $3; exit }
      $1 ~ ("/" name "$") { print $1; exit }' "$work/ldd.txt")
    if [[ -z $path || $path == "not" ]]; then
      fail "$(basename "$binary") needs $needed, which is not found here"
      continue
    fi
    echo "$(basename "$binary") $needed $(readlink -f "$path")" >>"$needed_list"
  done < <("$readelf" -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
declare -A owner=()
mapfile -t candidates < <(awk '{ print $3; sub("^/usr", "", $3); print $3 }' "$needed_list" | sort -u)
while IFS= read -r line; do
  [[ $line == diversion* ]] && continue
  packages=${line%%: /*}
  owner[/${line#*: /}]=${packages%%:*}
done < <(dpkg -S "${candidates[@]}" 2>/dev/null || true)
while read -r binary needed path; do
  package=${owner[$path]:-${owner[${path#/usr}]:-}}
  if [[ -z $package ]]; then
    fail "$binary needs $path, which no package owns"
  elif [[ -z ${closure[$package]:-} ]]; then
    fail "$binary needs $needed from $package, which Depends does not bring in"
  fi
done <"$needed_list"
[[ -s $needed_list ]] || fail "no library of the program was found"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "deb package: all checks passed"
