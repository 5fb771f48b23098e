git commit -m "fix: a; b" ã€€ ÿþ \
 "unclosed