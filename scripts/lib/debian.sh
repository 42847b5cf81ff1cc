# Shell helpers of the project's scripts that fetch from Debian with the host's apt under a private
# configuration (the host's own apt set-up is never touched). Source it; LOG_TAG names the calling script
# in messages.

# Runs a command with its output appended to a log file, shown (its end) only when the command fails.
logged() {
  local log=$1; shift
  "$@" >>"$log" 2>&1 || { echo "${LOG_TAG:-scripts}: failed: $* (end of $log follows)" >&2; tail -40 "$log" >&2; return 1; }
}

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Whether the host's Debian package $1 is installed: unpacked and configured, its triggers run or still to
# run ("triggers-pending" or "triggers-awaited" after another package's installation, until dpkg gets to
# them), and whether held or not. Such a package's files are all in place.
deb_installed() {
  case "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" in
    "install ok installed" | "hold ok installed" | "install ok triggers-"* | "hold ok triggers-"*) return 0 ;;
    *) return 1 ;;
  esac
}

# Installs those of the host's Debian packages $@ that are not installed, with the host's apt (root or
# sudo); messages go to stderr. apt waits up to 10 minutes for its lock when another apt or dpkg (the
# machine's unattended upgrades, a first boot's set-up) holds it, rather than failing at once.
install_missing_debs() {
  local missing=() p
  for p in "$@"; do deb_installed "$p" || missing+=("$p"); done
  ((${#missing[@]})) || return 0
  echo "${LOG_TAG:-scripts}: installing Debian packages: ${missing[*]}" >&2
  as_root apt-get -o DPkg::Lock::Timeout=600 update -q >&2
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 install -y -q \
    --no-install-recommends "${missing[@]}" >&2
}

# The Debian mirrors the host's apt already uses: "<archive URI> <security URI>" (the second may be "-").
host_mirrors() {
  local files=() f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  awk '
    function take(uri, suite) {
      sub(/\/+$/, "", uri)
      if (suite ~ /-security$/) { if (sec == "") sec = uri }
      else if (suite ~ /^(bookworm|trixie|stable|oldstable|testing|sid|unstable)(-updates)?$/) { if (main == "") main = uri }
    }
    FNR == 1 { flush() }
    FILENAME ~ /\.sources$/ {
      if ($0 ~ /^[ \t]*$/) { flush(); next }
      if ($1 == "Types:") types = $0
      if ($1 == "URIs:") uris = $2
      if ($1 == "Suites:") { suites = ""; for (i = 2; i <= NF; i++) suites = suites " " $i }
      if ($1 == "Enabled:" && $2 == "no") disabled = 1
      next
    }
    /^[ \t]*deb[ \t]/ {
      i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      take($i, $(i + 1)); next
    }
    function flush(   n, s, k) {
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && !disabled && uris != "") {
        n = split(suites, s, " "); for (k = 1; k <= n; k++) take(uris, s[k])
      }
      types = ""; uris = ""; suites = ""; disabled = 0
    }
    END { flush(); if (main == "") exit 1; print main, (sec == "" ? "-" : sec) }
  ' "${files[@]}"
}

# apt-get on a private configuration: $1 = its folder (sources.list inside), $2 = architecture.
apt_private() {
  local dir=$1 arch=$2; shift 2
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts" "$dir/prefs"
  [ -f "$dir/status" ] || : > "$dir/status"
  apt-get -q -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::Etc::PreferencesParts="$dir/prefs" -o Dir::Etc::Preferences="$dir/prefs/none" \
    -o Dir::State="$dir" -o Dir::State::Lists="$dir/lists" -o Dir::State::status="$dir/status" \
    -o Dir::Cache="$dir/cache" -o Dir::Cache::archives="$dir/cache/archives" \
    -o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o APT::Sandbox::User=root \
    -o Debug::NoLocking=1 -o APT::Install-Recommends=false "$@"
}

write_sources() {
  local dir=$1 arch=$2 suite=$3 types=$4 main sec
  read -r main sec < <(host_mirrors) || { echo "${LOG_TAG:-scripts}: no Debian mirror in the host's apt sources" >&2; exit 1; }
  mkdir -p "$dir"
  {
    echo "$types [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $main $suite main"
    echo "$types [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $main $suite-updates main"
    [ "$sec" = - ] || echo "$types [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $sec $suite-security main"
  } > "$dir/sources.list.new"
  mv "$dir/sources.list.new" "$dir/sources.list"
}

# Downloads (once) the source package $1 of Debian suite $2 into folder $3; $4 is the private apt folder to use.
# Only the download: the caller unpacks the upstream tarball it needs.
debian_source() {
  local pkg=$1 suite=$2 dest=$3 dir=$4
  ls "$dest/${pkg}_"*.orig.tar.* >/dev/null 2>&1 && return 0
  write_sources "$dir" "$(dpkg --print-architecture)" "$suite" deb-src
  apt_private "$dir" "$(dpkg --print-architecture)" update
  mkdir -p "$dest"
  (cd "$dest" && apt_private "$dir" "$(dpkg --print-architecture)" source --download-only "$pkg")
}

# Unpacks every package of folder $1 into the root file system $2 once, without running maintainer scripts
# (merged /usr, like Debian's own: /bin, /sbin, /lib and /lib64 are links into /usr); folder $3 remembers
# which packages are unpacked, each as a file named after the package file that lists its contents
# (dpkg-deb -c), so that a second call only adds the new ones and a file can be traced to its package.
unpack_debs() {
  local archives=$1 root=$2 done_dir=$3 deb d
  mkdir -p "$root/usr/bin" "$root/usr/sbin" "$root/usr/lib" "$root/usr/lib64" "$root/etc" "$done_dir"
  for d in bin sbin lib lib64; do [ -e "$root/$d" ] || ln -s "usr/$d" "$root/$d"; done
  for deb in "$archives"/*.deb; do
    if [ ! -f "$done_dir/$(basename "$deb")" ]; then
      dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$root"
    elif [ -s "$done_dir/$(basename "$deb")" ]; then
      continue
    fi
    dpkg-deb -c "$deb" > "$done_dir/$(basename "$deb").new" && mv "$done_dir/$(basename "$deb").new" "$done_dir/$(basename "$deb")"
  done
}

# Nothing configured the root file system $1; the programs run in it look up these files. localhost is
# 127.0.0.1 and ::1, as Debian's own /etc/hosts has it: the tests' servers listen on 127.0.0.1, so a client
# that resolves the name also races an IPv6 attempt, which the closed port refuses at once.
rootfs_etc() {
  local root=$1
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' > "$root/etc/hosts"
  [ -f "$root/etc/nsswitch.conf" ] || printf 'passwd: files\ngroup: files\nhosts: files dns\n' > "$root/etc/nsswitch.conf"
  grep -q '^root:' "$root/etc/passwd" 2>/dev/null || printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
  grep -q '^root:' "$root/etc/group" 2>/dev/null || printf 'root:x:0:\n' > "$root/etc/group"
}

# Fetches (once) Debian suite $2's source package $1 and unpacks it with Debian's patches applied into
# $3/source, which holds the Debian version in .debian-version afterwards; $3 also keeps the download.
# apt checks every file against the suite's signed index before it keeps it; a mirror that lacks one of
# the package's files (a .dsc has been seen missing) makes apt fail after the others are in place, and the
# unpacking then does dpkg-source's work by hand from what is there.
fetch_debian_source() {
  local pkg=$1 suite=$2 dest=$3 log=$3.log orig debtar dsc version p
  mkdir -p "$dest"
  debian_source "$pkg" "$suite" "$dest/download" "$dest/apt" >"$log" 2>&1 || true
  orig=$(ls "$dest/download/${pkg}_"*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  debtar=$(ls "$dest/download/${pkg}_"*.debian.tar.* 2>/dev/null | head -1 || true)
  [ -n "$orig" ] && [ -n "$debtar" ] ||
    { echo "${LOG_TAG:-scripts}: could not download Debian $suite's $pkg source (end of $log follows)" >&2; tail -20 "$log" >&2; return 1; }
  version=$(basename "$debtar" | sed "s/^${pkg}_//; s/\.debian\.tar\..*$//")
  rm -rf "$dest/source.tmp"
  dsc=$(ls "$dest/download/${pkg}_"*.dsc 2>/dev/null | head -1 || true)
  if [ -n "$dsc" ]; then
    logged "$log" dpkg-source --no-check -x "$dsc" "$dest/source.tmp" || return 1
  else
    # What dpkg-source does for a "3.0 (quilt)" package: the upstream tree, debian/ over it, and the
    # patches of debian/patches/series applied in order.
    mkdir -p "$dest/source.tmp"
    tar -xf "$orig" -C "$dest/source.tmp" --strip-components=1
    tar -xf "$debtar" -C "$dest/source.tmp"
    if [ -f "$dest/source.tmp/debian/patches/series" ]; then
      while read -r p _; do
        case $p in '' | '#'*) continue ;; esac
        logged "$log" patch -d "$dest/source.tmp" -p1 -s -N -i "debian/patches/$p" || return 1
      done < "$dest/source.tmp/debian/patches/series"
    fi
  fi
  echo "$version" > "$dest/source.tmp/.debian-version"
  rm -rf "$dest/source" && mv "$dest/source.tmp" "$dest/source"
  # dpkg-source leaves a copy of the upstream tarball beside the folder it unpacks into.
  rm -rf "$dest/apt" "$log" "$dest/${pkg}_"*.orig.tar.*
  echo "${LOG_TAG:-scripts}: unpacked Debian $suite's $pkg $version under ${dest#"$PWD/"}/source"
}
