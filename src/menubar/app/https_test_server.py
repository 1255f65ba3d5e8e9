#!/usr/bin/env python3
"""A small HTTPS file server for the update test: https_test_server.py DIR CERT KEY.
Serves the files under DIR (404 for anything else) on 127.0.0.1 at a free port and
prints the port on its first line of output. A file NAME.redirect answers NAME with a
307 to the location it holds."""
import http.server
import os
import ssl
import sys

root, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = os.path.normpath(os.path.join(root, self.path.split("?")[0].lstrip("/")))
        if path.startswith(os.path.abspath(root) + os.sep) and os.path.isfile(path + ".redirect"):
            self.send_response(307)
            self.send_header("Location", open(path + ".redirect").read().strip())
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if not path.startswith(os.path.abspath(root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
