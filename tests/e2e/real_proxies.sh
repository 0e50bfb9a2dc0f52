#!/usr/bin/env bash
# Usage: real_proxies.sh QUORVANE SOURCE. 1 MiB over TLS through real proxies
# on loopback ports of their own, stopped at the end: tinyproxy (CONNECT) and
# microsocks (SOCKS 5, password, name looked up there). The file must come out
# byte for byte and each log name the target; a proxy that cannot start fails.
set -euo pipefail
bin=$(realpath "$1"); plugin=$(realpath "$2")/examples/tovelcnf/http
dir=$(mktemp -d); pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait; rm -rf "$dir"' EXIT
cd "$dir"
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
listening() {
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return; sleep 0.05; done
  echo "FAILED: $2 does not listen on port $1" >&2; cat ./*.log >&2; exit 1
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out cert.pem \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost -days 1 2>/dev/null
head -c 1048576 /dev/urandom > big.bin
tls=$(port); tp=$(port); ms=$(port)
printf 'Port %s\nListen 127.0.0.1\n' "$tp" > tinyproxy.conf
openssl s_server -quiet -accept "127.0.0.1:$tls" -cert cert.pem -key key.pem -WWW > server.log 2>&1 & pids+=($!)
tinyproxy -d -c tinyproxy.conf > tinyproxy.log 2>&1 & pids+=($!)
microsocks -i 127.0.0.1 -p "$ms" -u quorvane -P s3cret > microsocks.log 2>&1 & pids+=($!)
listening "$tls" "openssl s_server"; listening "$tp" tinyproxy; listening "$ms" microsocks
mkdir -p home/.tovelcnf && cp "$plugin" home/.tovelcnf/http
for proxy in "http://127.0.0.1:$tp" "socks5h://quorvane:s3cret@127.0.0.1:$ms"; do
  printf '@proxy=%s\n@plugin=http\n' "$proxy" > home/.tovelcnf/tovel.ini && rm -f out.bin
  env -u http_proxy -u https_proxy -u all_proxy HOME="$dir/home" SSL_CERT_FILE="$dir/cert.pem" \
    "$bin" /T "https://localhost:$tls/big.bin" out.bin > run.log 2>&1 || { cat run.log >&2; exit 1; }
  cmp big.bin out.bin
  echo "$(wc -c < out.bin) bytes through $proxy, byte for byte"
done
grep "CONNECT localhost:$tls" tinyproxy.log
grep "connected to localhost:$tls" microsocks.log
