/** @type {import('tailwindcss').Config} */
module.exports = {
  // Handlers choose some classes themselves (the poll button of the appointments).
  content: ["./templates/**/*.html", "./static/*.html", "./static/js/**/*.js", "./static/js/**/*.mjs", "./src/handlers/**/*.cpp"],
  theme: {
    extend: {
      colors: {
        brand: {
          50: "#eff6ff",
          100: "#dbeafe",
          600: "#1d4ed8",
          700: "#1e40af",
          800: "#1e3a8a",
          900: "#172554",
        },
      },
      fontFamily: {
        sans: [
          "system-ui",
          "-apple-system",
          "Segoe UI",
          "Roboto",
          "Noto Sans",
          "Liberation Sans",
          "Arial",
          "sans-serif",
        ],
      },
    },
  },
  plugins: [],
};
