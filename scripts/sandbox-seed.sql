-- Sandbox forecourt: four pumps, four grades named in config_values and the last two days
-- of sales, dated relative to the moment of seeding so the newest sale per pump is recent.
-- Every sale has its payment row, so the bridge's sales query sees no NULL.
-- The tables come from tests/fixtures/forecourt-schema.sql.

-- The bridge reports a grade by the id of its product row: the product name.
INSERT INTO config_values (id, library, param_name, param_value) VALUES
    ('A-80',   'product', 'grade_1', '1'),
    ('AI-92',  'product', 'grade_2', '2'),
    ('AI-95',  'product', 'grade_3', '3'),
    ('Diesel', 'product', 'grade_4', '4'),
    ('1', 'site', 'station_name', 'Sandbox station'),
    ('2', 'site', 'currency', 'MNT');

-- 36 sales, sale 1001 about two days ago, then one every 80 minutes or so; the last four
-- (1033-1036) are one per pump within the last half hour. Grades cycle over the hoses of
-- a pump; volumes and presets vary deterministically.
WITH sale AS (
    SELECT i,
           1000 + i AS sale_id,
           1 + (i - 1) % 4 AS pump_id,
           CASE WHEN i > 32 THEN now() - ((36 - i) * 7 + 3) * interval '1 minute'
                ELSE now() - interval '2 days' + i * interval '79 minutes' END AS ended,
           1 + (i * 3) % 4 AS grade_id,
           round((8 + (i * 37) % 53 + ((i * 13) % 1000) / 1000.0)::numeric, 3) AS volume
    FROM generate_series(1, 36) AS i
), priced AS (
    SELECT s.*,
           (ARRAY[2150.000, 2380.000, 2500.000, 2430.000])[s.grade_id] AS ppu,
           s.ended - (90 + (s.i * 17) % 150) * interval '1 second' AS started
    FROM sale s
)
INSERT INTO ssf_pump_sales (sale_id, end_date, end_time, pump_id, hose_id, grade_id, volume,
    money, ppu, "level", sale_type, initial_volume, final_volume, start_date, start_time,
    preset_amount, sale_auth, authorizer)
SELECT sale_id, ended::date, date_trunc('second', ended)::time, pump_id,
       1 + (grade_id - 1) % 3, grade_id, volume, round(volume * ppu, 2), ppu, 1,
       CASE WHEN i % 3 = 0 THEN 1 ELSE 0 END, -- every third sale is a prepay
       100000 * grade_id + 37.5 * i, 100000 * grade_id + 37.5 * i + volume,
       started::date, date_trunc('second', started)::time,
       CASE WHEN i % 3 = 0 THEN ceil(volume * ppu / 1000) * 1000 ELSE 0 END,
       CASE WHEN i % 3 = 0 THEN 'PREPAY' ELSE 'POSTPAY' END,
       CASE WHEN i % 5 = 0 THEN 'AUTO' ELSE 'CASHIER0' || (1 + i % 2) END
FROM priced;

-- Payments: cash, card at the POS ('EPOS') and sales still open ('Automatic'). The recent
-- sales are open, so SETFLOW has something to mark.
INSERT INTO ssf_addin_payments_data (pay_sale_id, pay_payment_type, last_modified_date, pay_payment_info)
SELECT p.sale_id,
       CASE WHEN p.sale_id > 1032 OR p.sale_id % 4 = 0 THEN 'Automatic'
            WHEN p.sale_id % 4 = 1 THEN 'Cash' ELSE 'POS' END,
       CASE WHEN p.sale_id > 1032 OR p.sale_id % 4 = 0 THEN NULL
            ELSE to_char(p.end_date::date + p.end_time, 'YYYYMMDDHH24MISS') END,
       CASE WHEN p.sale_id > 1032 OR p.sale_id % 4 = 0 THEN ''
            WHEN p.sale_id % 4 = 1 THEN 'CASH' ELSE 'EPOS' END
FROM ssf_pump_sales p;
