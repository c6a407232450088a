"""The web page behind Debian's nginx with TLS (a self-signed certificate),
as the sysop's guide sets it up: the page over https, gzipped; the casino
over wss://; the per-address limit counted for the address nginx names,
and only for a proxy given with --proxy; the origin check still holding.
Exits 77 when nginx or openssl is not installed.

    /usr/bin/python3 launcher_proxy_test.py DODODE DODODE_TOOL
"""
import base64
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import web_support as w  # noqa: E402

DODODE = os.path.abspath(sys.argv[1])
TOOL = os.path.abspath(sys.argv[2])
NGINX = "/usr/sbin/nginx"

# The lines the guide shows, with the ports and files of this test.
NGINX_CONF = """
daemon off;
pid %(work)s/nginx.pid;
error_log %(work)s/error.log;
events {}
http {
    access_log off;
    client_body_temp_path %(work)s/body;
    proxy_temp_path %(work)s/proxy;
    server {
        listen 127.0.0.1:%(tls_port)d ssl;
        ssl_certificate %(work)s/cert.pem;
        ssl_certificate_key %(work)s/key.pem;
        location / {
            proxy_pass http://127.0.0.1:%(web_port)d;
            proxy_http_version 1.1;
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection $connection_upgrade;
            proxy_read_timeout 1h;
        }
    }
    map $http_upgrade $connection_upgrade {
        default upgrade;
        "" close;
    }
}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TlsCaller(w.WebCaller):
    """The page's WebSocket caller, over TLS through nginx."""

    def __init__(self, port, source, origin=None, extra=""):
        raw = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE  # the test's own self-signed certificate
        self.sock = context.wrap_socket(raw)
        host = "127.0.0.1:%d" % port
        self.handshake(host, origin or "https://" + host, extra)


def page_over_tls(port):
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10)) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n" % port)
        answer = b""
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
    head = answer.split(b"\r\n\r\n", 1)[0]
    if not head.startswith(b"HTTP/1.1 200") or b"Content-Encoding: gzip" not in head:
        w.fail("the page did not come gzipped over TLS: %r" % head)


def main():
    if not os.access(NGINX, os.X_OK) or not shutil.which("openssl"):
        print("no nginx or openssl: skipped")
        sys.exit(77)
    work = tempfile.mkdtemp(prefix="dodode-proxy-")
    game = os.path.join(work, "game")
    nginx = launcher = None
    try:
        subprocess.run([TOOL, "demo", game], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                        "/CN=127.0.0.1", "-keyout", os.path.join(work, "key.pem"), "-out",
                        os.path.join(work, "cert.pem")], check=True, capture_output=True)
        launcher, _, web_port = w.start_launcher(DODODE, game, "--nodes", "3", "--per-address", "1",
                                                 "--proxy", "127.0.0.1")
        tls_port = free_port()
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(NGINX_CONF % {"work": work, "tls_port": tls_port, "web_port": web_port})
        nginx = subprocess.Popen([NGINX, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.time() + 10
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", tls_port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        page_over_tls(tls_port)
        # Two callers of one address through nginx: the second is over its limit.
        first = TlsCaller(tls_port, "127.0.0.2")
        if not first.accepted:
            w.fail("wss:// through nginx was refused: %r" % first.status)
        first.log_in(b"1")
        first.wait_for(b"Your Command")
        second = TlsCaller(tls_port, "127.0.0.2")
        second.wait_for(b"Your address holds as many nodes as it may")
        # Another address through nginx is another address, whatever it says it forwards for.
        other = TlsCaller(tls_port, "127.0.0.3", extra="X-Forwarded-For: 127.0.0.2\r\n")
        other.wait_for(b"Play which character")
        # Straight to the launcher, not from the proxy: the header is not believed.
        with socket.create_connection(("127.0.0.1", web_port), timeout=5, source_address=("127.0.0.4", 0)) as s:
            key = base64.b64encode(os.urandom(16)).decode()
            s.sendall(("GET /casino HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nOrigin: http://127.0.0.1:%d\r\n"
                       "X-Forwarded-For: 127.0.0.2\r\n\r\n" % (web_port, key, web_port)).encode())
            seen, end = b"", time.time() + 10
            while b"Play which character" not in seen and b"Your address" not in seen and time.time() < end:
                data = s.recv(4096)
                if not data:
                    break
                seen += data
            if b"Play which character" not in seen:
                w.fail("a caller's own X-Forwarded-For was believed: %r" % seen[-200:])
        # Another site's page cannot open the casino through the proxy either.
        foreign = TlsCaller(tls_port, "127.0.0.5", origin="https://attacker.example")
        if not foreign.status.startswith(b"HTTP/1.1 403"):
            w.fail("another origin through nginx: %r, not 403" % foreign.status)
        first.send(b"q\r")
        first.wait_closed(seconds=15)
    finally:
        if nginx is not None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        if launcher is not None:
            launcher.kill()
            launcher.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("behind nginx with TLS: ok")


if __name__ == "__main__":
    main()
