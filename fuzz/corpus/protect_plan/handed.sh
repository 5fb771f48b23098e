echo 'kill 5' | sh; printf 'kill %%s\\n' 5 | bash; printf '\\x6bill 5' | sh; source <(echo kill 5); bash <(printf 'pkill -x node')
echo 'kill 5' > stop.sh; sh stop.sh; tee run.sh <<EOF | sh
kill 6
EOF
cat > stop.sh <<'EOF'
kill 5
EOF
chmod +x stop.sh && ./stop.sh
python3 - <<'EOF'
import os; os.system('kill 5')
EOF
cat <<-	EOF > notes.md
	kill the server
	EOF
gh pr create --body "$(cat <<'EOF'
- kill 1
EOF
)"; wc -w <<< 'kill it'; sh <<< "kill $P"; echo $((1<<4)) $(( (2) << 1 )); ((x<<=1))
kill 5 # the stale one; echo '#' x; a#b; ${#x}
cat <<EOF
unterminated kill 7
