#!/usr/bin/env bash
# Throwaway PostgreSQL and MariaDB servers for the ODBC persistence tests,
# on 127.0.0.1 with free ports, in a directory of their own:
#   odbc_servers.sh start DIR PID -> DIR/pg.env, DIR/my.env (PORT=, PASSWORD=);
#                                  both are stopped when process PID ends
#   odbc_servers.sh stop DIR    -> stops both and removes DIR
#   odbc_servers.sh pg-kill DIR | pg-start DIR | my-kill DIR | my-start DIR
# Passwords are generated and written only to the env files (mode 600).
set -euo pipefail
cmd=$1
dir=$2
pgbin=/usr/lib/postgresql/15/bin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
secret() { head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n'; }

pg_start() {
  . "$dir/pg.env"
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/pg/data" -l "$dir/pg/log" -w -t 120 \
    -o "-c listen_addresses=127.0.0.1 -p $PORT -k $dir/pg -c fsync=off -c synchronous_commit=off" start >/dev/null
}
my_start() {
  . "$dir/my.env"
  mariadbd --no-defaults --user=mysql --datadir="$dir/my/data" --socket="$dir/my/sock" --port="$PORT" \
    --bind-address=127.0.0.1 --skip-name-resolve --pid-file="$dir/my/pid" --log-error="$dir/my/err" \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --skip-log-bin --innodb-flush-log-at-trx-commit=0 \
    >/dev/null 2>&1 &
  for _ in $(seq 1 600); do
    mariadb --no-defaults -S "$dir/my/sock" -e 'select 1' >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  echo "mariadbd did not start" >&2
  cat "$dir/my/err" >&2 || true
  return 1
}

case $cmd in
  start)
    owner=$3
    mkdir -p "$dir/pg" "$dir/my"
    chmod 755 "$dir"
    # Whatever way the test program ends, the servers end with it.
    setsid bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' watch \
      "$owner" "$0" "$dir" </dev/null >/dev/null 2>&1 &
    chown postgres "$dir/pg"
    chown mysql "$dir/my"
    umask 077
    pw=$(secret)
    printf 'PORT=%s\nPASSWORD=%s\n' "$(free_port)" "$pw" >"$dir/pg.env"
    printf '%s\n' "$(secret)" >"$dir/pg/superpw"
    chown postgres "$dir/pg/superpw"
    runuser -u postgres -- "$pgbin/initdb" -D "$dir/pg/data" -U postgres --auth-local=trust \
      --auth-host=scram-sha-256 --pwfile="$dir/pg/superpw" >/dev/null
    pg_start
    runuser -u postgres -- psql -q -h "$dir/pg" -p "$PORT" -U postgres -d postgres \
      -c "CREATE USER korvo PASSWORD '$pw'" -c "CREATE DATABASE korvo OWNER korvo" >/dev/null
    umask 022
    pw=$(secret)
    (umask 077; printf 'PORT=%s\nPASSWORD=%s\n' "$(free_port)" "$pw" >"$dir/my.env")
    mariadb-install-db --no-defaults --user=mysql --datadir="$dir/my/data" --skip-test-db \
      --auth-root-authentication-method=socket >/dev/null 2>&1
    my_start
    mariadb --no-defaults -S "$dir/my/sock" -e "CREATE DATABASE korvo; CREATE USER 'korvo'@'127.0.0.1' \
      IDENTIFIED BY '$pw'; GRANT ALL ON korvo.* TO 'korvo'@'127.0.0.1';"
    ;;
  pg-kill) runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1 || true ;;
  pg-start) pg_start ;;
  my-kill)
    if [ -f "$dir/my/pid" ]; then kill -9 "$(cat "$dir/my/pid")" 2>/dev/null || true; rm -f "$dir/my/pid"; fi
    sleep 0.5 ;;
  my-start) my_start ;;
  stop)
    if [ -d "$dir/pg/data" ]; then
      runuser -u postgres -- "$pgbin/pg_ctl" -D "$dir/pg/data" -m immediate stop >/dev/null 2>&1 || true
    fi
    if [ -f "$dir/my/pid" ]; then
      # A throwaway server needs no clean shutdown.
      kill -9 "$(cat "$dir/my/pid")" 2>/dev/null || true
    fi
    rm -rf "$dir"
    ;;
esac
