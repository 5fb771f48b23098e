// Tests of the plan of docker and docker compose commands: the containers, volumes
// and compose projects they stop, remove, enter or change.
#include "quor_remote/protect.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quor_remote/test_plan.hpp"

namespace quor_remote::protect {
namespace {

using test_util::expect_plans;

TEST(Plan, Docker) {
  expect_plans(Shell::Sh, {
                              {"docker rm -f web db", "container web; container db"},
                              {"docker -H tcp://h rm x", "container x"},
                              {"docker --context=prod stop x", "container x"},
                              {"docker kill -s HUP web", "container web"},
                              {"docker stop -t 5 web", "container web"},
                              {"docker RM web", "container web"},
                              {"docker container remove a", "container a"},
                              {"docker container prune -f", "?prune"},
                              {"docker container ls", ""},
                              {"docker rm $(docker ps -aq)", "?containers"},
                              {"docker rm 'web*'", "?containers"},
                              {"docker rm web $ID db", "container web; container db; ?containers"},
                              {"docker ps -q | xargs docker stop", "?containers"},
                              {"docker system prune -af", "?prune"},
                              {"docker volume prune", "?prune"},
                              {"docker volume rm data logs", "volume data; volume logs"},
                              {"docker volume rm 'da*'", "volume da*"},
                              {"docker network rm x", ""},
                              {"docker run --name web nginx", ""},
                              {"docker", ""},
                          });
}

TEST(Plan, Compose) {
  expect_plans(Shell::Sh, {
                              {"docker compose -f ../other/compose.yml down", "compose -f ../other/compose.yml"},
                              {"docker compose --project-name=app up -d", "compose -p app"},
                              {"docker compose ps", ""},
                              {"docker compose", ""},
                              {"docker compose -f a.yml --file=b.yml -p x -p y --project-directory d stop",
                               "compose -f a.yml -f b.yml -p y -d d"},
                              {"docker compose --profile dev --env-file .env -v DOWN", "compose --env-file .env"},
                              {"docker-compose -p x restart", "compose -p x"},
                              {"docker compose -f", ""},
                              {"cd app && docker compose down", "compose in app; dirs app"},
                          });
}

TEST(Plan, DockerEnteredContainers) {
  expect_plans(Shell::Sh, {
                              {"docker exec web kill 1", "container web"},
                              {"docker exec -it -u root web sh", "container web"},
                              {"docker exec --env=A=1 -w /x web ls", "container web"},
                              {"docker container exec db psql", "container db"},
                              {"docker attach web", "container web"},
                              {"docker cp evil.sh web:/tmp/", "container web"},
                              {"docker cp ./a /b", ""},
                              {"docker rename web old", "container web"},
                              {"docker update --memory 1m web", "container web"},
                              {"docker exec $C ls", "?containers"},
                              {"docker ps -q | xargs -I{} docker exec {} ls", "?containers"},
                              {"docker compose exec db psql", "compose"},
                              {"docker compose -p other run --rm app", "compose -p other"},
                          });
  expect_plans(Shell::PowerShell, {{"docker exec web powershell", "container web"}});
  expect_plans(Shell::Cmd, {{"docker exec web cmd", "container web"}});
}

// docker is judged where it is the program that runs, given itself or behind a
// character a program cuts at; a word that only holds its name (an image address of
// another container tool, a package scope, an option value) runs no docker.
TEST(Plan, DockerOnlyWhereItRuns) {
  expect_plans(Shell::Sh, {
                              {"skopeo inspect docker://example.com/nginx:1.27", ""},
                              {"apptainer pull image.sif docker://nginx:1.2", ""},
                              {"singularity build image.sif docker://example.com/app:1", ""},
                              {"myprog docker://example.com/x", ""},
                              {"myprog --image=docker://example.com/x", ""},
                              {"npx @docker/cli-tool --help", ""},
                              {"myprog @docker/x", ""},
                              {"myprog docker:dind", ""},
                              {"myprog docker", ""},
                              // The twins: docker itself, and docker behind a cut.
                              {"docker kill x", "container x"},
                              {"myprog docker rm web", "container web"},
                              {"myprog --exec=docker rm web", "container web"},
                              {"vim -c '!docker rm web'", "container web"},
                              {"ssh -o ProxyCommand='docker exec web nc' h", "container web"},
                              {"git clone 'ext::docker%20rm%20web'", "?processes"},
                          });
}

TEST(Plan, ComposeEnvironmentAndFolder) {
  expect_plans(Shell::Sh, {
                              {"COMPOSE_PROJECT_NAME=other docker compose down",
                               "compose env COMPOSE_PROJECT_NAME=other"},
                              {"export COMPOSE_PROJECT_NAME=other; docker compose down",
                               "compose env COMPOSE_PROJECT_NAME=other"},
                              {"env COMPOSE_FILE=../other/compose.yml docker compose down",
                               "compose env COMPOSE_FILE=../other/compose.yml"},
                              {"sudo COMPOSE_PROJECT_NAME=x docker-compose stop", "compose env COMPOSE_PROJECT_NAME=x"},
                              {"COMPOSE_PROJECT_NAME=a docker compose ps; docker compose down", "compose"},
                              {"COMPOSE_PROJECT_NAME=$P docker compose down", "?containers"},
                              {". ./vars.sh; docker compose down", "?containers"},
                              {"cd ../other && docker compose down", "compose in ../other; dirs ../other"},
                              {"cd sub; cd ../../other; docker compose down",
                               "compose in sub/../../other; dirs sub ../../other"},
                              {"(cd /srv/other && docker compose down)", "compose in /srv/other; dirs /srv/other"},
                              {"cd && docker compose down", "compose in ~"},
                              {"cd - && docker compose down", "?containers"},
                              {"docker compose --env-file ../other/.env down", "compose --env-file ../other/.env"},
                          });
  expect_plans(Shell::Cmd, {
                               {"cd ..\\other & docker compose down", "compose in ..\\other; dirs ..\\other"},
                               {"cd /d C:\\other & docker compose down", "compose in C:\\other; dirs /d"},
                               {"set COMPOSE_PROJECT_NAME=other& docker compose down",
                                "compose env COMPOSE_PROJECT_NAME=other"},
                           });
  expect_plans(Shell::PowerShell, {
                                      {"$env:COMPOSE_PROJECT_NAME='other'; docker compose down", "?containers"},
                                      {"Set-Location ..\\other; docker compose down",
                                       "compose in ..\\other; dirs ..\\other"},
                                  });
}

}  // namespace
}  // namespace quor_remote::protect
