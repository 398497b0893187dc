# The kernel side's half of each check of tcp_interop_test.cpp, run inside the
# namespace. Prints "ok" on success; anything else is a failure message.
import hashlib, resource, select, socket, struct, sys, threading, time
mode, fam = sys.argv[1], sys.argv[2]
af = socket.AF_INET6 if fam == "6" else socket.AF_INET
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

def pattern(n, seed):
    base = bytes(((j * 131 + seed * 7 + (j >> 3)) & 0xff) for j in range(1024))
    out = bytearray()
    k = 0
    while len(out) < n:
        out += struct.pack("<Q", k ^ seed) + base[8:]
        k += 1
    return bytes(out[:n])

def bulk(s, n, send_seed, recv_seed):
    data = pattern(n, send_seed)
    def sender():
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=sender)
    t.start()
    got = hashlib.sha256()
    count = 0
    while True:
        b = s.recv(1 << 20)
        if not b:
            break
        got.update(b)
        count += len(b)
    t.join()
    want = hashlib.sha256(pattern(n, recv_seed)).hexdigest()
    if count != n or got.hexdigest() != want:
        print("received", count, "bytes, sha256", got.hexdigest(), "want", want)
        sys.exit(1)
    print("ok", want)

if mode == "client-bulk":
    addr, port, n, ss, rs = sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    s = socket.create_connection((addr, port), timeout=120)
    bulk(s, n, ss, rs)
elif mode == "server-bulk":
    addr, port, n, ss, rs = sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    l = socket.socket(af, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(16)
    l.settimeout(60)
    s, _ = l.accept()
    s.settimeout(120)
    bulk(s, n, ss, rs)
elif mode == "server-rst":
    addr, port = sys.argv[3], int(sys.argv[4])
    l = socket.socket(af, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(16)
    l.settimeout(60)
    s, _ = l.accept()
    s.settimeout(60)
    if s.recv(100) != b"hello":
        print("no hello"); sys.exit(1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()
    print("ok")
elif mode == "client-rst":
    addr, port = sys.argv[3], int(sys.argv[4])
    s = socket.create_connection((addr, port), timeout=60)
    s.sendall(b"x" * 1000)
    try:
        while s.recv(100):
            pass
        print("clean end?!")
    except ConnectionResetError:
        print("ok")
elif mode == "many-clients":
    addr, port, count = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    socks = []
    for i in range(count):
        s = socket.create_connection((addr, port), timeout=60)
        socks.append(s)
    for i, s in enumerate(socks):
        s.sendall(b"conn %06d\n" % i)
    for i, s in enumerate(socks):
        want = b"conn %06d\n" % i
        got = b""
        while len(got) < len(want):
            b = s.recv(100)
            if not b:
                break
            got += b
        if got != want:
            print("conn", i, "echoed", got); sys.exit(1)
    for s in socks:
        s.shutdown(socket.SHUT_WR)
    for i, s in enumerate(socks):
        if s.recv(100) != b"":
            print("conn", i, "no EOF"); sys.exit(1)
        s.close()
    print("ok")
elif mode == "many-servers":
    addr, port, count = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    l = socket.socket(af, socket.SOCK_STREAM)
    l.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    l.bind((addr, port))
    l.listen(4096)
    l.settimeout(60)
    conns = []
    for i in range(count):
        s, _ = l.accept()
        conns.append(s)
    # Every connection is open at once; echo one line on each and close.
    for s in conns:
        s.settimeout(60)
        line = b""
        while not line.endswith(b"\n"):
            b = s.recv(100)
            if not b:
                print("early EOF"); sys.exit(1)
            line += b
        s.sendall(line)
        s.close()
    print("ok")
