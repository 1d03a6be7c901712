# Sourced by the scripts that start servers on loopback for a test, a demo or a benchmark.

# True when something listens on the port.
port_taken() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A port that nothing listens on, below Linux's ephemeral ports (32768 on), which a client's
# socket may hold unseen.
free_port() {
    local port
    while :; do
        port=$((20000 + RANDOM % 12000))
        port_taken "$port" || break
    done
    echo "$port"
}
