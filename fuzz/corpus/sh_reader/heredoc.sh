cat <<EOF
if [ -f a ]; then rm a; fi
EOF
