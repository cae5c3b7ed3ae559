#pragma once
// Applying a project's migrations, for the commands that list and apply
// them: the plan shared by both databases (migration_plan.hpp), the
// Postgres runner (postgres_migrations.hpp), the D1 runner around wrangler
// (d1_migrations.hpp) and the statement splitter both checks use
// (sql_split.hpp).

#include "db/d1_migrations.hpp"
#include "db/migration_plan.hpp"
#include "db/postgres_migrations.hpp"
#include "db/sql_split.hpp"
