# Reading a firmware manifest with plain shell tools (no JSON tool needed on the test machine).
# Sourced by the end-to-end test and the whole-tool benchmark.

# Prints the manifest's "firmware" entries, one a line, as tab-separated fields:
#   version  channel  md5  size  downloadKey
# in manifest order; a missing member prints as "-" (a missing channel as "stable").
manifest_entries() {
    # Splits the document into the objects one level below the top, outside strings.
    awk 'BEGIN { RS = "\0" } {
        depth = 0; in_str = 0; esc = 0; cur = ""
        n = length($0)
        for (i = 1; i <= n; i++) {
            c = substr($0, i, 1)
            if (depth >= 2) cur = cur c
            if (in_str) {
                if (esc) esc = 0
                else if (c == "\\") esc = 1
                else if (c == "\"") in_str = 0
                continue
            }
            if (c == "\"") { in_str = 1; continue }
            if (c == "{" || c == "[") {
                depth++
                if (depth == 2 && c == "[") cur = ""
                if (depth == 3 && c == "{") cur = "{"
            } else if (c == "}" || c == "]") {
                if (depth == 3 && c == "}") { gsub(/\n/, " ", cur); print cur; cur = "" }
                depth--
            }
        }
    }' "$1" | while IFS= read -r entry; do
        # Members of the entry itself come before or after its "info" object; drop that.
        local flat
        flat=$(printf '%s' "$entry" | sed 's/"info" *: *{[^}]*}//')
        local version channel md5 size key
        version=$(printf '%s' "$flat" | sed -n 's/.*"version" *: *"\([^"]*\)".*/\1/p')
        channel=$(printf '%s' "$flat" | sed -n 's/.*"channel" *: *"\([^"]*\)".*/\1/p')
        md5=$(printf '%s' "$flat" | sed -n 's/.*"md5" *: *"\([^"]*\)".*/\1/p')
        size=$(printf '%s' "$flat" | sed -n 's/.*"size" *: *\([0-9]*\).*/\1/p')
        key=$(printf '%s' "$flat" | sed -n 's/.*"downloadKey" *: *"\([^"]*\)".*/\1/p')
        printf '%s\t%s\t%s\t%s\t%s\n' "${version:--}" "${channel:-stable}" "${md5:--}" \
            "${size:--}" "${key:--}"
    done
}

# The entries the window lists without beta mode, in order (channel other than "beta").
manifest_listed() {
    manifest_entries "$1" | awk -F'\t' '$2 != "beta"'
}

# The newest listed entry's line, by version order.
manifest_newest_stable() {
    manifest_listed "$1" | sort -t$'\t' -k1,1V | tail -n1
}

# The newest stable version of a manifest file and where the version list shows it: sets
# target_version, target_md5, target_size, target_key and target_index (0-based).
# usage: manifest_target <manifest.json>
# The write of an upgrade in the middle of Block 1's rewrite (of its 316), counted after the
# image's: where a pulled cable leaves a device that needs repair.
BLOCK1_MIDDLE_CHUNK=158

manifest_target() {
    local newest
    newest=$(manifest_newest_stable "$1")
    [ -n "$newest" ] || e2e_fail "the cloud's manifest lists no stable firmware"
    IFS=$'\t' read -r target_version _ target_md5 target_size target_key <<<"$newest"
    target_index=$(manifest_listed "$1" | awk -F'\t' -v v="$target_version" \
        '$1 == v && !found { print NR - 1; found = 1 }')
}
