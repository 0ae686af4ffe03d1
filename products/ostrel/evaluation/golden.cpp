// The built-in golden cases over the demonstration warehouse (customers,
// products, orders) and their seeding into eval_test_cases.
#include <chrono>

#include "platform/db/crud.h"
#include "platform/util/uuid.h"
#include "products/ostrel/evaluation/service.h"

namespace vantri::ostrel::evaluation {

namespace {

// orders o JOIN customers c / products p, as most join rows write them.
#define OC "FROM orders o JOIN customers c ON o.customer_id = c.customer_id"
// The macros join the text around them as adjacent string literals. They begin and end without a
// space, so the text before must end in one and a clause after must start with one: "SELECT
// o.order_id, c.city " followed by OC reads SELECT o.order_id, c.city FROM orders o, while without
// the space it would run together as c.cityFROM. A column that both joined tables have, such as
// product_id here, needs its alias in the row's own text, or the query is ambiguous.
#define OP "FROM orders o JOIN products p ON o.product_id = p.product_id"
// Starts from OC, so o and c mean the same here, and adds p; the leading space keeps the two joins
// apart. OC is expanded where OCP is used, not on this line, so it must stay defined until the
// last row that uses OCP. The #undef lines therefore come after the table.
#define OCP OC " JOIN products p ON o.product_id = p.product_id"

// Each row gives category, question, expected SQL, difficulty and expected caliber, in that order.
// All five are string literals, so a swapped pair would still compile. The caliber holds pieces of
// the row's own SQL, separated by newlines and spelled as they are there: JOIN products and
// category = '电子' go with a query that contains JOIN products p and p.category = '电子'. It is empty
// where a row lists none. datetime and strftime are used in their SQLite form, and the result of
// the row about the last 30 days depends on the day it is run.
const std::vector<GoldenCase> kGolden = {
    // ---- simple_select
    {"simple_select", "查询所有客户的姓名", "SELECT customer_name FROM customers;", "easy", ""},
    {"simple_select", "列出所有商品的名称", "SELECT product_name FROM products;", "easy", ""},
    {"simple_select", "查询所有订单的销售金额", "SELECT sales_amount FROM orders;", "easy", ""},
    {"simple_select", "查看所有订单的订单编号", "SELECT order_id FROM orders;", "easy", ""},
    {"simple_select", "查询住在上海的客户姓名", "SELECT customer_name FROM customers WHERE city = '上海';", "medium", ""},
    {"simple_select", "查询电子类商品的名称", "SELECT product_name FROM products WHERE category = '电子';", "medium", ""},
    {"simple_select", "查询所有客户的邮箱地址", "SELECT email FROM customers;", "easy", ""},
    {"simple_select", "查询所有客户的所在城市", "SELECT city FROM customers;", "easy", ""},
    {"simple_select", "查询所有订单的订单日期", "SELECT order_date FROM orders;", "easy", ""},
    {"simple_select", "查询所有订单的商品数量", "SELECT quantity FROM orders;", "easy", ""},
    {"simple_select", "查询所有订单的商品单价", "SELECT price FROM orders;", "easy", ""},
    {"simple_select", "查询所有商品的类别", "SELECT category FROM products;", "easy", ""},
    {"simple_select", "查询全部客户信息", "SELECT * FROM customers;", "easy", ""},
    {"simple_select", "查询全部商品信息", "SELECT * FROM products;", "easy", ""},
    {"simple_select", "查询住在北京的客户姓名", "SELECT customer_name FROM customers WHERE city = '北京';", "medium", ""},
    {"simple_select", "查询住在广州的客户姓名", "SELECT customer_name FROM customers WHERE city = '广州';", "medium", ""},
    {"simple_select", "查询家具类商品的名称", "SELECT product_name FROM products WHERE category = '家具';", "medium", ""},
    {"simple_select", "查询销售金额超过 1000 的订单编号", "SELECT order_id FROM orders WHERE sales_amount > 1000;",
     "medium", ""},
    {"simple_select", "查询数量超过 10 件的订单编号", "SELECT order_id FROM orders WHERE quantity > 10;", "medium", ""},
    {"simple_select", "查询客户张三的邮箱", "SELECT email FROM customers WHERE customer_name = '张三';", "medium", ""},
    {"simple_select", "查询销售金额最高的订单编号", "SELECT order_id FROM orders ORDER BY sales_amount DESC LIMIT 1;",
     "medium", ""},
    {"simple_select", "按销售金额降序查看订单编号和金额",
     "SELECT order_id, sales_amount FROM orders ORDER BY sales_amount DESC;", "medium", ""},
    {"simple_select", "查询单价为 199 的订单商品数量和金额",
     "SELECT quantity, sales_amount FROM orders WHERE price = 199;", "medium", ""},
    {"simple_select", "查询近 30 天内下单的订单编号",
     "SELECT order_id FROM orders WHERE order_date >= datetime('now', '-30 day');", "medium", ""},
    {"simple_select", "查询电子类和家具类商品的名称",
     "SELECT product_name FROM products WHERE category IN ('电子', '家具');", "medium", ""},
    {"simple_select", "查询非电子类商品的名称", "SELECT product_name FROM products WHERE category != '电子';", "medium",
     ""},

    // ---- join
    {"join", "查询每个订单对应的客户姓名", "SELECT o.order_id, c.customer_name " OC ";", "medium", ""},
    {"join", "查询每个订单的商品名称和销售金额", "SELECT o.order_id, p.product_name, o.sales_amount " OP ";", "medium",
     ""},
    {"join", "查询每位客户购买过的商品名称（去重）", "SELECT DISTINCT c.customer_name, p.product_name " OCP ";", "hard",
     ""},
    {"join", "查询每笔订单的客户姓名、商品类别和销售金额",
     "SELECT o.order_id, c.customer_name, p.category, o.sales_amount " OCP ";", "hard", ""},
    {"join", "查询每个订单对应的客户城市", "SELECT o.order_id, c.city " OC ";", "medium", ""},
    {"join", "查询每个订单的商品名称和单价", "SELECT o.order_id, p.product_name, o.price " OP ";", "medium", ""},
    {"join", "查询每个订单对应的客户姓名和所在城市", "SELECT o.order_id, c.customer_name, c.city " OC ";", "medium",
     ""},
    {"join", "查询客户张三的所有订单编号", "SELECT o.order_id " OC " WHERE c.customer_name = '张三';", "medium", ""},
    {"join", "查询电子类商品的订单编号和销售金额", "SELECT o.order_id, o.sales_amount " OP " WHERE p.category = '电子';",
     "medium", "JOIN products\ncategory = '电子'"},
    {"join", "查询智能手表对应的订单数量和销售金额",
     "SELECT o.quantity, o.sales_amount " OP " WHERE p.product_name = '智能手表';", "medium", ""},
    {"join", "查询北京客户的订单销售金额", "SELECT o.order_id, o.sales_amount " OC " WHERE c.city = '北京';", "medium",
     "JOIN customers\ncity = '北京'"},
    {"join", "查询每个订单的商品名称和商品类别", "SELECT o.order_id, p.product_name, p.category " OP ";", "medium", ""},
    {"join", "查询每位客户的订单编号和商品名称", "SELECT c.customer_name, o.order_id, p.product_name " OCP ";", "hard",
     "JOIN customers\nJOIN products"},
    {"join", "查询购买过电子类商品的客户姓名（去重）",
     "SELECT DISTINCT c.customer_name FROM customers c JOIN orders o ON c.customer_id = o.customer_id JOIN products p ON "
     "o.product_id = p.product_id WHERE p.category = '电子';",
     "hard", "JOIN orders\nJOIN products\ncategory = '电子'"},
    {"join", "查询销售金额超过 1000 的订单对应的客户姓名和商品名称",
     "SELECT o.order_id, c.customer_name, p.product_name " OCP " WHERE o.sales_amount > 1000;", "hard", ""},
    {"join", "查询每笔订单的客户姓名、商品名称、数量和金额",
     "SELECT o.order_id, c.customer_name, p.product_name, o.quantity, o.sales_amount " OCP ";", "hard", ""},
    {"join", "查询订单编号为 3 的订单对应的客户姓名和商品名称",
     "SELECT c.customer_name, p.product_name " OCP " WHERE o.order_id = 3;", "hard", ""},
    {"join", "查询王五购买过的商品名称（去重）", "SELECT DISTINCT p.product_name " OCP " WHERE c.customer_name = '王五';",
     "hard", ""},
    {"join", "查询客户李四的电子类订单销售金额",
     "SELECT o.order_id, o.sales_amount " OCP " WHERE c.customer_name = '李四' AND p.category = '电子';", "hard", ""},
    {"join", "查询智能手表被哪些客户购买过（去重）",
     "SELECT DISTINCT c.customer_name " OCP " WHERE p.product_name = '智能手表';", "hard", ""},

    // ---- aggregation
    {"aggregation", "统计订单总数", "SELECT COUNT(*) AS total_orders FROM orders;", "easy", ""},
    {"aggregation", "计算所有订单的总销售金额", "SELECT SUM(sales_amount) AS total_sales FROM orders;", "easy", ""},
    {"aggregation", "查询每个产品的销售总额",
     "SELECT product_id, SUM(sales_amount) AS total_sales FROM orders GROUP BY product_id;", "medium", ""},
    {"aggregation", "查询每位客户的消费总额",
     "SELECT customer_id, SUM(sales_amount) AS total_spent FROM orders GROUP BY customer_id;", "medium", ""},
    {"aggregation", "计算订单的平均销售金额", "SELECT AVG(sales_amount) AS avg_sales FROM orders;", "medium", ""},
    {"aggregation", "查询销售总额最高的产品编号",
     "SELECT product_id FROM orders GROUP BY product_id ORDER BY SUM(sales_amount) DESC LIMIT 1;", "hard", ""},
    {"aggregation", "统计每个城市的客户数量", "SELECT city, COUNT(*) AS customer_count FROM customers GROUP BY city;",
     "hard", ""},
    {"aggregation", "计算所有订单的商品总数量", "SELECT SUM(quantity) AS total_quantity FROM orders;", "easy",
     "SUM(quantity)"},
    {"aggregation", "计算订单的平均单价", "SELECT AVG(price) AS avg_price FROM orders;", "easy", "AVG(price)"},
    {"aggregation", "查询订单中的最高销售金额", "SELECT MAX(sales_amount) AS max_sales FROM orders;", "easy",
     "MAX(sales_amount)"},
    {"aggregation", "查询订单中的最低销售金额", "SELECT MIN(sales_amount) AS min_sales FROM orders;", "easy",
     "MIN(sales_amount)"},
    {"aggregation", "统计电子类商品的数量", "SELECT COUNT(*) AS product_count FROM products WHERE category = '电子';",
     "easy", ""},
    {"aggregation", "查询每位客户的订单数量",
     "SELECT customer_id, COUNT(*) AS order_count FROM orders GROUP BY customer_id;", "medium",
     "COUNT(*)\nGROUP BY customer_id"},
    {"aggregation", "查询每位客户购买的商品总数量",
     "SELECT customer_id, SUM(quantity) AS total_quantity FROM orders GROUP BY customer_id;", "medium",
     "SUM(quantity)\nGROUP BY customer_id"},
    {"aggregation", "查询每个商品的订单数量",
     "SELECT product_id, COUNT(*) AS order_count FROM orders GROUP BY product_id;", "medium",
     "COUNT(*)\nGROUP BY product_id"},
    {"aggregation", "查询每个商品的平均销售金额",
     "SELECT product_id, AVG(sales_amount) AS avg_sales FROM orders GROUP BY product_id;", "medium",
     "AVG(sales_amount)\nGROUP BY product_id"},
    {"aggregation", "查询每个客户的平均订单金额",
     "SELECT customer_id, AVG(sales_amount) AS avg_order_amount FROM orders GROUP BY customer_id;", "medium",
     "AVG(sales_amount)\nGROUP BY customer_id"},
    {"aggregation", "查询销售总额最高的客户名称",
     "SELECT c.customer_name, SUM(o.sales_amount) AS total_spent " OC
     " GROUP BY c.customer_name ORDER BY total_spent DESC LIMIT 1;",
     "medium", "SUM(o.sales_amount)\nGROUP BY c.customer_name"},
    {"aggregation", "查询每个商品类别的销售总额",
     "SELECT p.category, SUM(o.sales_amount) AS total_sales " OP " GROUP BY p.category;", "medium",
     "SUM(o.sales_amount)\nGROUP BY p.category"},
    {"aggregation", "统计每个商品类别的订单数量", "SELECT p.category, COUNT(*) AS order_count " OP " GROUP BY p.category;",
     "medium", "COUNT(*)\nGROUP BY p.category"},
    {"aggregation", "查询每个月的订单总数",
     "SELECT strftime('%Y-%m', order_date) AS month, COUNT(*) AS order_count FROM orders GROUP BY strftime('%Y-%m', "
     "order_date);",
     "medium", "strftime('%Y-%m', order_date)\nCOUNT(*)"},
    {"aggregation", "查询每个月的销售总额",
     "SELECT strftime('%Y-%m', order_date) AS month, SUM(sales_amount) AS total_sales FROM orders GROUP BY "
     "strftime('%Y-%m', order_date);",
     "medium", "strftime('%Y-%m', order_date)\nSUM(sales_amount)"},
    {"aggregation", "查询每位客户的消费总额并按降序排列",
     "SELECT customer_id, SUM(sales_amount) AS total_spent FROM orders GROUP BY customer_id ORDER BY total_spent DESC;",
     "hard", "SUM(sales_amount)\nORDER BY total_spent DESC"},
    {"aggregation", "查询消费总额超过 1000 的客户编号",
     "SELECT customer_id FROM orders GROUP BY customer_id HAVING SUM(sales_amount) > 1000;", "hard",
     "GROUP BY customer_id\nHAVING SUM(sales_amount) > 1000"},
    {"aggregation", "查询下单次数超过 1 次的客户编号",
     "SELECT customer_id FROM orders GROUP BY customer_id HAVING COUNT(*) > 1;", "hard",
     "GROUP BY customer_id\nHAVING COUNT(*) > 1"},
    {"aggregation", "查询商品总数量超过 20 的商品编号",
     "SELECT product_id FROM orders GROUP BY product_id HAVING SUM(quantity) > 20;", "hard",
     "GROUP BY product_id\nHAVING SUM(quantity) > 20"},
    {"aggregation", "查询销售总额最高的商品名称",
     "SELECT p.product_name " OP " GROUP BY p.product_name ORDER BY SUM(o.sales_amount) DESC LIMIT 1;", "hard",
     "SUM(o.sales_amount)\nGROUP BY p.product_name"},
    {"aggregation", "查询每个城市的消费总额", "SELECT c.city, SUM(o.sales_amount) AS total_spent " OC " GROUP BY c.city;",
     "hard", "SUM(o.sales_amount)\nGROUP BY c.city"},
    {"aggregation", "查询销售金额最高的订单的客户姓名和金额",
     "SELECT c.customer_name, o.sales_amount " OC " ORDER BY o.sales_amount DESC LIMIT 1;", "hard", ""},
    {"aggregation", "查询每个城市每个商品类别的销售总额",
     "SELECT c.city, p.category, SUM(o.sales_amount) AS total_sales " OCP " GROUP BY c.city, p.category;", "hard",
     "SUM(o.sales_amount)\nGROUP BY c.city, p.category"},

    // ---- subquery
    {"subquery", "查询销售金额高于平均水平的订单编号",
     "SELECT order_id FROM orders WHERE sales_amount > (SELECT AVG(sales_amount) FROM orders);", "medium", ""},
    {"subquery", "查询下单数量最多的客户姓名",
     "SELECT customer_name FROM customers WHERE customer_id = (SELECT customer_id FROM orders GROUP BY customer_id "
     "ORDER BY SUM(quantity) DESC LIMIT 1);",
     "hard", ""},
    {"subquery", "查询销售金额高于平均水平的订单的客户编号",
     "SELECT DISTINCT customer_id FROM orders WHERE sales_amount > (SELECT AVG(sales_amount) FROM orders);", "medium",
     ""},
    {"subquery", "查询购买过与订单 1 相同商品的订单编号（不含订单 1）",
     "SELECT DISTINCT order_id FROM orders WHERE product_id = (SELECT product_id FROM orders WHERE order_id = 1) AND "
     "order_id != 1;",
     "medium", ""},
    {"subquery", "查询没有下过订单的客户姓名",
     "SELECT customer_name FROM customers WHERE customer_id NOT IN (SELECT customer_id FROM orders);", "medium", ""},
    {"subquery", "查询有销售记录的商品名称",
     "SELECT product_name FROM products WHERE product_id IN (SELECT product_id FROM orders);", "medium", ""},
    {"subquery", "查询从未被购买过的商品名称",
     "SELECT product_name FROM products WHERE product_id NOT IN (SELECT product_id FROM orders);", "medium", ""},
    {"subquery", "查询销售金额最高的订单对应的客户姓名",
     "SELECT customer_name FROM customers WHERE customer_id = (SELECT customer_id FROM orders ORDER BY sales_amount "
     "DESC LIMIT 1);",
     "hard", "SELECT customer_id FROM orders\nORDER BY sales_amount DESC"},
    {"subquery", "查询每位客户的订单数量（关联子查询）",
     "SELECT c.customer_name, (SELECT COUNT(*) FROM orders o WHERE o.customer_id = c.customer_id) AS order_count FROM "
     "customers c;",
     "hard", "SELECT COUNT(*) FROM orders o"},
    {"subquery", "查询每位客户的消费总额（关联子查询）",
     "SELECT c.customer_name, (SELECT SUM(o.sales_amount) FROM orders o WHERE o.customer_id = c.customer_id) AS "
     "total_spent FROM customers c;",
     "hard", "SELECT SUM(o.sales_amount) FROM orders o"},
    {"subquery", "查询购买过智能手表的客户所在城市（去重）",
     "SELECT DISTINCT city FROM customers WHERE customer_id IN (SELECT o.customer_id " OP
     " WHERE p.product_name = '智能手表');",
     "hard", ""},
    {"subquery", "查询销售金额排名第二的订单编号",
     "SELECT order_id FROM orders ORDER BY sales_amount DESC LIMIT 1 OFFSET 1;", "hard", ""},
    {"subquery", "查询每个商品最近一次下单日期（关联子查询）",
     "SELECT p.product_name, (SELECT MAX(o.order_date) FROM orders o WHERE o.product_id = p.product_id) AS "
     "last_order_date FROM products p;",
     "hard", ""},
    {"subquery", "查询订单数量最多的商品名称",
     "SELECT product_name FROM products WHERE product_id = (SELECT product_id FROM orders GROUP BY product_id ORDER BY "
     "COUNT(*) DESC LIMIT 1);",
     "hard", "GROUP BY product_id\nORDER BY COUNT(*) DESC"},
    {"subquery", "查询销售额超过平均销售额的电子类订单编号",
     "SELECT o.order_id " OP " WHERE p.category = '电子' AND o.sales_amount > (SELECT AVG(sales_amount) FROM orders);",
     "hard", "category = '电子'\n(SELECT AVG(sales_amount) FROM orders)"},

    // ---- window
    {"window", "按客户分组计算各订单销售金额的排名",
     "SELECT order_id, customer_id, sales_amount, RANK() OVER (PARTITION BY customer_id ORDER BY sales_amount DESC) AS "
     "sales_rank FROM orders;",
     "hard", ""},
    {"window", "按商品分组计算各订单销售金额的排名",
     "SELECT order_id, product_id, sales_amount, RANK() OVER (PARTITION BY product_id ORDER BY sales_amount DESC) AS "
     "sales_rank FROM orders;",
     "medium", "RANK() OVER\nPARTITION BY product_id"},
    {"window", "计算每个订单在全部订单中的销售金额排名",
     "SELECT order_id, sales_amount, RANK() OVER (ORDER BY sales_amount DESC) AS sales_rank FROM orders;", "medium",
     "RANK() OVER\nORDER BY sales_amount DESC"},
    {"window", "查询每个商品订单的平均销售金额（窗口）",
     "SELECT order_id, product_id, sales_amount, AVG(sales_amount) OVER (PARTITION BY product_id) AS avg_sales FROM "
     "orders;",
     "medium", "AVG(sales_amount) OVER\nPARTITION BY product_id"},
    {"window", "按客户分组计算订单销售金额的稠密排名",
     "SELECT order_id, customer_id, sales_amount, DENSE_RANK() OVER (PARTITION BY customer_id ORDER BY sales_amount "
     "DESC) AS sales_dense_rank FROM orders;",
     "medium", "DENSE_RANK() OVER\nPARTITION BY customer_id"},
    {"window", "查询每位客户销售金额第二高的订单",
     "SELECT order_id FROM (SELECT order_id, customer_id, sales_amount, ROW_NUMBER() OVER (PARTITION BY customer_id "
     "ORDER BY sales_amount DESC) AS rn FROM orders) WHERE rn = 2;",
     "hard", "ROW_NUMBER() OVER\nPARTITION BY customer_id"},
    {"window", "查询每个商品下单数量最大的订单编号",
     "SELECT product_id, order_id FROM (SELECT order_id, product_id, quantity, ROW_NUMBER() OVER (PARTITION BY "
     "product_id ORDER BY quantity DESC) AS rn FROM orders) WHERE rn = 1;",
     "hard", "ROW_NUMBER() OVER\nPARTITION BY product_id"},
    {"window", "计算每个客户订单商品数量的累计和",
     "SELECT order_id, customer_id, quantity, SUM(quantity) OVER (PARTITION BY customer_id ORDER BY order_id) AS "
     "running_quantity FROM orders;",
     "hard", "SUM(quantity) OVER\nPARTITION BY customer_id"},
    {"window", "查询每位客户的最新一笔订单",
     "SELECT order_id, customer_id, order_date FROM (SELECT order_id, customer_id, order_date, ROW_NUMBER() OVER "
     "(PARTITION BY customer_id ORDER BY order_date DESC) AS rn FROM orders) WHERE rn = 1;",
     "hard", "ROW_NUMBER() OVER\nPARTITION BY customer_id"},
    {"window", "计算每笔订单占其客户总消费的金额占比",
     "SELECT order_id, customer_id, sales_amount, sales_amount / SUM(sales_amount) OVER (PARTITION BY customer_id) AS "
     "amount_share FROM orders;",
     "hard", "SUM(sales_amount) OVER\nPARTITION BY customer_id"},
    {"window", "计算每个订单与其客户下一笔订单的日期差",
     "SELECT order_id, customer_id, order_date, LEAD(order_date) OVER (PARTITION BY customer_id ORDER BY order_date) AS "
     "next_order_date FROM orders;",
     "hard", "LEAD(order_date) OVER\nPARTITION BY customer_id"},
    {"window", "按商品分组计算订单数量的排名",
     "SELECT order_id, product_id, quantity, RANK() OVER (PARTITION BY product_id ORDER BY quantity DESC) AS "
     "quantity_rank FROM orders;",
     "hard", "RANK() OVER\nPARTITION BY product_id"},
    {"window", "查询每个商品的累计销售金额（按订单号排序）",
     "SELECT order_id, product_id, sales_amount, SUM(sales_amount) OVER (PARTITION BY product_id ORDER BY order_id) AS "
     "running_sales FROM orders;",
     "hard", "SUM(sales_amount) OVER\nPARTITION BY product_id\nORDER BY order_id"},
    {"window", "计算每个客户第一笔订单的销售金额",
     "SELECT DISTINCT customer_id, FIRST_VALUE(sales_amount) OVER (PARTITION BY customer_id ORDER BY order_date) AS "
     "first_sales FROM orders;",
     "hard", "FIRST_VALUE(sales_amount) OVER\nPARTITION BY customer_id"},
    {"window", "按客户分组计算订单金额的移动平均",
     "SELECT order_id, customer_id, sales_amount, AVG(sales_amount) OVER (PARTITION BY customer_id ORDER BY order_id "
     "ROWS BETWEEN 1 PRECEDING AND CURRENT ROW) AS moving_avg FROM orders;",
     "hard", "AVG(sales_amount) OVER\nPARTITION BY customer_id"},
};

#undef OC
#undef OP
#undef OCP

}  // namespace

// Hands out the table itself, not a copy, in the order in which SeedTestCases walks it. The vector
// is filled during static initialization, so it must not be read from a static initializer in
// another source file, whose turn may come first.
const std::vector<GoldenCase>& goldenCases() { return kGolden; }

// Adds the cases whose question is not yet stored, so it can be run again: a first run on an empty
// table creates the rows, and a second one finds them and creates none. It only adds. Changing the
// SQL or difficulty of a row in kGolden does not reach a case already stored, and rewording a
// question adds a new case beside the old one. It opens no transaction of its own; after a run
// that stopped partway, the next one skips the rows that are there and fills in the rest.
Status SeedTestCases(const ctx::Context& c, const db::Database& db, std::optional<log::Logger> logger) {
  // Without a logger from the caller the default one is used. From here on the variable hides the
  // namespace of the same name, yet log::Default() in its own initializer still resolves, because
  // the lookup of a name before :: ignores variables.
  const log::Logger log = logger ? *logger : log::Default();
  // Each row raises exactly one of the two, so once the loop has run to its end they add up to the
  // size of kGolden. created counts the insert calls that came back without an error.
  int64_t created = 0, skipped = 0;
  // Consecutive creation times keep the table's order for runs and exports.
  const Time base = db::detail::NowForWrite();
  // Counts the new rows only, so their times follow each other without gaps: if the first two rows
  // are already stored, the third is the first new one and gets base itself. A row added to the
  // middle of kGolden later is stamped from that later run's base, so by creation time it comes
  // after the cases seeded before, not between them.
  int64_t step = 0;
  // Rows are handled one at a time and in table order, because both the creation time and the
  // check for a stored question depend on what the earlier rows did. Each row costs one count
  // query, and a new row an insert on top of it.
  for (const auto& g : kGolden) {
    // The exact question text is what identifies a case; category and data source play no part. A
    // stored case with the same question therefore blocks the row, whoever added it. The same goes
    // for two rows of kGolden: if they shared a question, the first would be stored and the second
    // skipped. That is why the ending （关联子查询） matters on 查询每位客户的订单数量, which is also asked under
    // aggregation without it. Binding the text as a parameter means that quotes in a question need
    // no escaping.
    VT_TRY(auto n, db::Count<model::EvalTestCase>(c, db, "question = ?", {std::string(g.Question)}));
    // Tests for more than zero, not for exactly one, so a question stored twice also counts as
    // present. The row is left before step moves on, so a skipped row uses up no creation time.
    if (n > 0) {
      ++skipped;
      continue;
    }
    // The ID is drawn anew for each insert, so the same golden case has different IDs in different
    // databases and can't be looked up by a fixed one. The initializers must stay in the order in
    // which the struct declares its members, as C++20 requires. The data source is the same for
    // all rows, since their SQL is written against the same three tables. The caliber goes in as
    // one string, with its newlines kept.
    model::EvalTestCase tc{.ID = util::NewUUID(),
                           .Category = g.Category,
                           .Question = g.Question,
                           .ExpectedSQL = g.ExpectedSQL,
                           .Difficulty = g.Difficulty,
                           .DataSource = kDemoDataSource,
                           .ExpectedCaliber = g.ExpectedCaliber};
    // step++ yields the value before the increase, so the first new row gets base and the next
    // ones follow a microsecond apart: with base at 10:00:00.000000, three new rows get .000000,
    // .000001 and .000002. Reading the clock for each row instead could give two rows the same
    // time, and the random IDs could not settle such a tie in table order. The order holds only as
    // long as the stored time keeps its microseconds.
    tc.CreatedAt = base + std::chrono::microseconds(step++);
    // tc carries a fresh ID each time, so a clash of IDs can't reveal that a question was seeded
    // before; the count above has to find that out. The creation time must be set by this point to
    // go in with the row.
    VT_CHECK(db::InsertOrIgnore(c, db, tc));
    ++created;
  }
  // Logged once, after the whole table has been walked, so the figures describe a complete run. On
  // an empty table skipped is 0 unless kGolden repeats a question; after two new questions are
  // added to a table that is already seeded, created is 2 and skipped is the number of the other
  // rows.
  log.Info(c, "评测黄金测试用例种子完成", {{"created", created}, {"skipped", skipped}});
  // An empty Status means success, also when every row was skipped.
  return {};
}

}  // namespace vantri::ostrel::evaluation
