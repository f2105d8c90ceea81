#!/usr/bin/env bash
# The bash completion of both programs, in a folder of sample files: each case types a command
# line and compares the completions offered (sorted) with the expected ones.
# Usage: completion_test.sh SOURCE_DIR
set -u
export LC_ALL=C
src=$1
source "$src/combiner/Mapmeld.bash-completion"
source "$src/inspector/Mapsift.bash-completion"
source "$src/gemf/gemf.bash-completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir maps
touch "my map.gemf" city.gemf city.gemf-1 NORTH.GEMF town.gemfs harbour.sqlitedb notes.txt maps/a.gemf

failures=0
# check "expected words" function word... : the last word is the one being completed.
check() {
  local expected=$1 fn=$2
  shift 2
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$fn"
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  got=${got% }
  if [ "$got" != "$expected" ]; then
    echo "FAIL: ${COMP_WORDS[*]}: expected [$expected], got [$got]"
    failures=$((failures + 1))
  fi
}

# Mapmeld: any file may be a map (tile databases have any name).
check "harbour.sqlitedb" _mapmeld Mapmeld h
check "city.gemf city.gemf-1" _mapmeld Mapmeld city.gemf -p ci
check "maps" _mapmeld Mapmeld ma
check "-l -l-" _mapmeld Mapmeld city.gemf -l
check "--help --version" _mapmeld Mapmeld --
check "-z1 -z10 -z11 -z12 -z13 -z14 -z15 -z16 -z17 -z18 -z19" _mapmeld Mapmeld city.gemf -z1
check "-s1 -s10" _mapmeld Mapmeld -s1
check "-ocity.gemf -ocity.gemf-1" _mapmeld Mapmeld city.gemf -ocit
check "-omaps/ -omy\\ map.gemf" _mapmeld Mapmeld city.gemf -om
check "" _mapmeld Mapmeld -aLoc
check "-omy\\ map.gemf" _mapmeld Mapmeld city.gemf -omy
check "-omy\\ map.gemf" _mapmeld Mapmeld city.gemf "-omy\\ m"
# Mapsift: the map first, GEMF maps (extension beginning with gemf, any case) and folders, without
# split files; after it only switches.
check "NORTH.GEMF city.gemf maps my map.gemf town.gemfs" _mapsift Mapsift ""
check "city.gemf" _mapsift Mapsift c
check "maps/a.gemf" _mapsift Mapsift maps/
check "--help --version" _mapsift Mapsift -
check "-l -l-" _mapsift Mapsift city.gemf -l
check "-d2 -d3" _mapsift Mapsift city.gemf -d
check "--help --version -a -d2 -d3 -l -l- -p" _mapsift Mapsift city.gemf -p -
# gemf: subcommands first, then each one's options, values of --format and --density, and any file
# as an argument.
check "--help --version combine convert extract info serve" _gemf gemf ""
check "combine convert" _gemf gemf co
check "--help --version" _gemf gemf --
check "--json" _gemf gemf info --j
check "-o" _gemf gemf combine city.gemf -o
check "--output" _gemf gemf combine city.gemf --ou
check "--skip-bad --split-size" _gemf gemf combine --s
check "mbtiles" _gemf gemf convert city.gemf out --format m
check "1 10" _gemf gemf combine --density 1
check "" _gemf gemf combine --name Ci
check "city.gemf city.gemf-1" _gemf gemf combine -o out.gemf ci
check "harbour.sqlitedb" _gemf gemf info h
check "--osmand" _gemf gemf convert --os
check "--port" _gemf gemf serve --p

[ "$failures" -eq 0 ] && echo "completion: all cases pass"
exit $((failures > 0))
