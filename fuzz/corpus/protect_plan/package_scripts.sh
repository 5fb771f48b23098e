npm run stop; npm stop; npm test -- 5; yarn stop; yarn --cwd web run stop; pnpm -r stop; bun run stop
cd web && npm --prefix api run stop; npm pkg set scripts.k='kill 5' && npm run k
echo '{}' > package.json && npm restart; deno run -A npm:kill-port 3000; yarn tsc -b
