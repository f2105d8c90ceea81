#!/usr/bin/env bash
# Builds the Debian package (tools/package.sh) and checks it as a user's machine would meet it:
# its contents and dependencies, the unpacked programs (dpkg -x into a scratch folder) on sample
# maps and on a real map, every manual page rendered without a warning, the bash completions, and
# lintian without an error. Any failure ends the script with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/deps.sh dpkg-dev file lintian man-db groff-base
deb=$(tools/package.sh | tail -n 1)
build=$(dirname "$deb")
scratch=$build/check
rm -rf "$scratch" && mkdir -p "$scratch"

fail() { echo "checkpackage: $*" >&2; exit 1; }
echo "== $deb"

# Contents: every installed file in its Debian place, the manual pages compressed.
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
expected=(./usr/bin/Mapmeld ./usr/bin/Mapsift
  ./usr/share/man/man1/Mapmeld.1.gz ./usr/share/man/man1/Mapsift.1.gz
  ./usr/share/bash-completion/completions/Mapmeld ./usr/share/bash-completion/completions/Mapsift
  ./usr/share/doc/mapmeld/README.md ./usr/share/doc/mapmeld/copyright
  ./usr/share/doc/mapmeld/changelog.gz)
# The viewer and gemf join the package once the build has them.
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^gemf:'; then
  expected+=(./usr/bin/gemf ./usr/share/man/man1/gemf.1.gz ./usr/share/bash-completion/completions/gemf)
fi
if ninja -C "$build" -t targets all 2>/dev/null | grep -q '^Mapview:'; then
  expected+=(./usr/bin/Mapview ./usr/share/man/man1/Mapview.1.gz)
fi
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$contents" || fail "missing from the package: $f"
done
if grep '^\./usr/share/man/.*[^/]$' <<<"$contents" | grep -v '\.gz$'; then
  fail "manual pages not compressed"
fi
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libsqlite3-0 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "no dependency on $lib"
done
apt-get install --simulate "$deb" >/dev/null || fail "the package does not install here"
# The changelog is the one place besides project() that names the version: they must agree.
logversion=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/mapmeld/changelog.gz | zcat |
  sed -n '1s/^mapmeld (\([^)]*\)).*/\1/p')
[ "$logversion" = "$(dpkg-deb --field "$deb" Version)" ] ||
  fail "packaging/changelog's latest entry is '$logversion', the package $(dpkg-deb --field "$deb" Version)"

# The unpacked programs: their version is the package's, and they work on maps.
root=$scratch/root
dpkg -x "$deb" "$root"
version=$(dpkg-deb --field "$deb" Version)
for p in Mapmeld Mapsift; do
  got=$("$root/usr/bin/$p" --version </dev/null)
  [ "$got" = "$p $version" ] || fail "$p --version printed '$got', the package is $version"
  "$root/usr/bin/$p" --help </dev/null | head -n 1
done
got=$("$root/usr/bin/gemf" --version </dev/null)
[ "$got" = "gemf $version" ] || fail "gemf --version printed '$got', the package is $version"
"$root/usr/bin/gemf" --help </dev/null | head -n 1
maps=$scratch/maps
mkdir -p "$maps"
"$build/tools/makesamples" "$maps" >/dev/null
cp tests/data/real/fr_mapnik_12.gemf "$maps/"
(
  cd "$maps"
  "$root/usr/bin/Mapmeld" north.gemf south.gemf harbour.sqlitedb -ocombined.gemf -l -p </dev/null \
    >/dev/null || fail "Mapmeld failed on the sample maps"
  grep -q "combined done, file density" north_@.txt || fail "Mapmeld's log has no done line"
  for m in combined.gemf fr_mapnik_12.gemf; do
    out=$("$root/usr/bin/Mapsift" "$m" -p </dev/null) || fail "Mapsift failed on $m"
    grep '^Total: ' <<<"$out" || fail "Mapsift printed no total for $m"
  done
  "$root/usr/bin/gemf" combine north.gemf south.gemf harbour.sqlitedb -o gemfcombined.gemf -q \
    </dev/null || fail "gemf combine failed on the sample maps"
  "$root/usr/bin/gemf" info gemfcombined.gemf </dev/null | grep '^tiles: ' ||
    fail "gemf info printed no tiles line"
)

# Every manual page renders, and neither man nor groff finds anything to warn about.
for page in "$root"/usr/share/man/man*/*; do
  lines=$(MANWIDTH=80 man -l "$page" 2>/dev/null | wc -l)
  [ "$lines" -gt 20 ] || fail "$page renders to $lines lines"
  warnings=$( { LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
  warnings+=$(zcat "$page" | groff -ww -man -Tutf8 -z 2>&1)
  [ -z "$warnings" ] || fail "$page: $warnings"
  echo "$(basename "$page"): $lines lines, no warnings"
done

# The completions load in bash and complete their programs.
for p in Mapmeld Mapsift gemf; do
  bash -c "source '$root/usr/share/bash-completion/completions/$p' && complete -p $p" >/dev/null \
    || fail "the completion of $p does not load"
done

# lintian: errors fail, warnings are shown.
report=$(lintian --fail-on error "$deb" 2>&1) || fail "lintian reports errors: $report"
grep -v 'running with root privileges' <<<"$report" || true
echo "checkpackage: $(basename "$deb") passes"
