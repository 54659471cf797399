#!/bin/sh
# What the plug-in takes from its platform is plain C: every symbol that
# libtev_service.so imports and that libwsd or libeventfw defines carries a
# C name, except gSOAP's own C++ API (the generated toolkit and gSOAP's
# imported sources, whose objects are listed in @objects_file).  A device's
# own daemon and framework export these functions under their C names; an
# import under a C++ name would not resolve beside them.
#
# usage: check_imports.sh PLUGIN OBJECTS_FILE PLATFORM_LIBRARY...
set -eu
plugin="$1"
objects_file="$2"
shift 2

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

nm -D --undefined-only "$plugin" | awk '{ print $NF }' | sed 's/@.*//' | sort -u >"$tmp/imports"
for library in "$@"; do
    nm -D --defined-only "$library" | awk 'NF >= 3 { print $3 }' | sed 's/@.*//'
done | sort -u >"$tmp/platform"
while read -r object; do
    [ -n "$object" ] && nm -g --defined-only "$object" | awk 'NF >= 3 { print $3 }'
done <"$objects_file" | sort -u >"$tmp/gsoap"

comm -12 "$tmp/imports" "$tmp/platform" >"$tmp/from_platform"
if [ ! -s "$tmp/from_platform" ]; then
    echo "no import of the plug-in resolves in the platform libraries: wrong arguments?" >&2
    exit 1
fi
grep '^_Z' "$tmp/from_platform" | comm -23 - "$tmp/gsoap" >"$tmp/mangled" || true
if [ -s "$tmp/mangled" ]; then
    echo "the plug-in imports platform functions under C++ names:" >&2
    c++filt <"$tmp/mangled" | sed 's/^/  /' >&2
    exit 1
fi
echo "imports ok: $(wc -l <"$tmp/from_platform") symbols of the platform, C names but gSOAP's"
