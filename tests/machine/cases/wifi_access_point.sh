# Sourced by the case that installs over Wi-Fi, inside the live guest: a
# Wi-Fi network made of two simulated radios (mac80211_hwsim). One radio
# goes into the network namespace "ap" with the access point (hostapd,
# WPA2-PSK with CCMP), dnsmasq (DHCP, and the repository host's name) and an
# HTTPS repository whose certificate comes from a test CA the live system
# trusts; the other radio stays with the live system, where systemd-networkd
# takes its address by DHCP once iwd has joined. iwd itself is not started:
# it becomes activatable on the system bus, so the installer's first call
# is what starts it. The network's name and passphrase are the run's
# secrets ($wifi_ssid, $wifi_passphrase); the passphrase reaches no file or
# command line here, only the derived key does.
wifi_dir=/run/zox-machine/wifi
wifi_ap_address=10.77.0.1
wifi_repository_host=repo.zox-machine.test
wifi_repository=https://$wifi_repository_host/zox/core/os/x86_64

# wifi_access_point: all of the above, or stops the case.
wifi_access_point() {
  local phys ap_phy ap_if
  install -d -m 0700 "$wifi_dir"
  modprobe mac80211_hwsim radios=2 || wifi_failed "mac80211_hwsim did not load"
  for _ in $(seq 100); do
    phys=(/sys/class/ieee80211/*)
    ((${#phys[@]} == 2)) && [[ -e ${phys[1]}/device/net ]] && break
    sleep 0.1
  done
  ((${#phys[@]} == 2)) || wifi_failed "no two radios: ${phys[*]}"
  ap_phy=$(basename "${phys[1]}")
  ap_if=$(ls "${phys[1]}/device/net")
  ip netns add ap
  iw phy "$ap_phy" set netns name ap || wifi_failed "$ap_phy did not move into the namespace ap"
  ip -n ap link set lo up
  ip -n ap addr add "$wifi_ap_address/24" dev "$ap_if"

  wifi_hostapd "$ap_if"
  ip netns exec ap dnsmasq --conf-file=/dev/null --user=root --interface="$ap_if" --bind-interfaces \
    --no-resolv --no-hosts --address="/$wifi_repository_host/$wifi_ap_address" \
    --dhcp-range=10.77.0.50,10.77.0.99,255.255.255.0,1h --dhcp-option=option:router,$wifi_ap_address \
    --dhcp-option=option:dns-server,$wifi_ap_address --dhcp-leasefile="$wifi_dir/leases" \
    --pid-file="$wifi_dir/dnsmasq.pid" --log-facility="$wifi_dir/dnsmasq.log" --log-dhcp --log-queries ||
    wifi_failed "dnsmasq did not start"
  wifi_repository_server
  wifi_live_side
}

wifi_failed() {
  echo "Wi-Fi set-up: $1"
  exit 1
}

# wifi_hostapd INTERFACE: the access point on INTERFACE in the namespace,
# with the key derived from the passphrase (PBKDF2 as WPA2 defines it).
wifi_hostapd() {
  local psk
  psk=$(printf '%s' "$wifi_passphrase" | WIFI_SSID=$wifi_ssid python3 -c '
import hashlib, os, sys
print(hashlib.pbkdf2_hmac("sha1", sys.stdin.buffer.read(), os.environ["WIFI_SSID"].encode(), 4096, 32).hex())')
  (
    umask 077
    cat >"$wifi_dir/hostapd.conf" <<EOF
interface=$1
driver=nl80211
ssid=$wifi_ssid
hw_mode=g
channel=6
wpa=2
wpa_key_mgmt=WPA-PSK
rsn_pairwise=CCMP
wpa_psk=$psk
EOF
  )
  ip netns exec ap hostapd -B -t -P "$wifi_dir/hostapd.pid" -f "$wifi_dir/hostapd.log" "$wifi_dir/hostapd.conf" ||
    wifi_failed "hostapd did not start: $(cat "$wifi_dir/hostapd.log")"
  for _ in $(seq 100); do
    grep -q AP-ENABLED "$wifi_dir/hostapd.log" && return 0
    sleep 0.1
  done
  wifi_failed "the access point did not come up: $(cat "$wifi_dir/hostapd.log")"
}

# wifi_repository_server: a test CA (trusted by the live system's curl), a
# certificate for the repository's host, and an HTTPS server in the
# namespace that answers the repository's core.db and nothing else.
wifi_repository_server() {
  local extensions=$wifi_dir/server.ext
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=zox machine test CA" \
    -keyout "$wifi_dir/ca.key" -out "$wifi_dir/ca.crt" 2>/dev/null || wifi_failed "no test CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$wifi_repository_host" \
    -keyout "$wifi_dir/server.key" -out "$wifi_dir/server.csr" 2>/dev/null || wifi_failed "no server key"
  printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$wifi_repository_host" >"$extensions"
  openssl x509 -req -in "$wifi_dir/server.csr" -CA "$wifi_dir/ca.crt" -CAkey "$wifi_dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$extensions" -out "$wifi_dir/server.crt" 2>/dev/null ||
    wifi_failed "no server certificate"
  mkdir -p /etc/ssl/certs
  cat "$wifi_dir/ca.crt" >>/etc/ssl/certs/ca-certificates.crt
  cat >"$wifi_dir/repository.py" <<'EOF'
import http.server, ssl, sys

directory, address, path = sys.argv[1:4]


class Repository(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        found = self.path == path
        body = b"core database stand-in\n" if found else b""
        self.send_response(200 if found else 404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, form, *args):
        with open(f"{directory}/repository.log", "a") as log:
            log.write((form % args) + "\n")


server = http.server.ThreadingHTTPServer((address, 443), Repository)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(f"{directory}/server.crt", f"{directory}/server.key")
server.socket = context.wrap_socket(server.socket, server_side=True)
print("listening", flush=True)
server.serve_forever()
EOF
  ip netns exec ap python3 "$wifi_dir/repository.py" "$wifi_dir" "$wifi_ap_address" \
    "/${wifi_repository#https://*/}/core.db" >"$wifi_dir/repository.out" 2>&1 &
  for _ in $(seq 300); do
    grep -q listening "$wifi_dir/repository.out" && return 0
    sleep 0.1
  done
  wifi_failed "the repository did not start: $(cat "$wifi_dir/repository.out")"
}

# wifi_live_side: what the live medium brings for Wi-Fi: its package
# manager's repository (pacman-conf's answer), systemd-networkd with DHCP on
# wireless links, the name server the access point's network offers, and
# iwd's bus activation (iwd itself stays stopped).
wifi_live_side() {
  cat >/usr/bin/pacman-conf <<EOF
#!/bin/sh
# The live medium's pacman-conf, as far as the connection check asks it.
[ "\$*" = "--repo core Server" ] || { echo "pacman-conf stand-in: \$*" >&2; exit 1; }
echo "$wifi_repository"
EOF
  chmod 0755 /usr/bin/pacman-conf
  mkdir -p /run/systemd/network
  printf '[Match]\nType=wlan\n\n[Network]\nDHCP=ipv4\n' >/run/systemd/network/50-wlan.network
  systemctl start systemd-networkd.service || wifi_failed "systemd-networkd did not start"
  rm -f /etc/resolv.conf
  echo "nameserver $wifi_ap_address" >/etc/resolv.conf
  cp /usr/lib/zox-machine/net.connman.iwd.service /usr/share/dbus-1/system-services/
  busctl call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus ReloadConfig ||
    wifi_failed "the bus did not reload its configuration"
}

# wifi_evidence: what the access point's side saw, beside the case's output.
wifi_evidence() {
  local name
  for name in hostapd.log dnsmasq.log repository.log; do
    cp "$wifi_dir/$name" "$out/$name" 2>/dev/null || true
  done
  journalctl -b -u iwd.service -u systemd-networkd.service --no-pager >"$out/iwd-networkd.journal" 2>&1 || true
}
